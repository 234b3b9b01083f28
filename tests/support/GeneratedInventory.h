// A generated switch directory for tests and benchmarks: `switches` switches,
// each with every kind of attribute in the amounts the shape asks for.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace testing_support {

// Builds a JSON switch directory from the counts in a shape, with no randomness, so equal shapes
// give equal documents. One loop makes the switches, and nested loops fill each with pins,
// bridges, commands and unused ports whose values come from the loop indices. The ordered JSON
// type keeps keys in the order they are inserted.
struct InventoryShape {
    int switches;
    int pins;      // per switch, ids 1, 8, 15, ... (at most 37)
    int bridges;   // "usp", then "dsp0", "dsp1", ...
    int commands;  // of the one non-transparent device, ids 1..commands
    int ports;     // unused ports
};

inline nlohmann::ordered_json generatedInventory(InventoryShape const& shape) {
    using json = nlohmann::ordered_json;
    json list = json::array();
    for (int s = 0; s < shape.switches; ++s) {
        std::string const n = std::to_string(s);
        // The device id is decimal text from "64" to "95" and repeats after 32 switches: switches
        // 1 and 33 both get "65".
        json sw = {{"name", std::string("sw").append(n)},
                   {"deviceId", std::to_string(0x40 + s % 32)},
                   {"slotId", s},
                   {"managed", s % 2 == 0},
                   {"slotKind", s % 3 ? "x8" : "x16"},
                   {"description", std::string("switch number ").append(n)}};
        // The first push_back creates the array, so a shape with no pins leaves the key out. Pin
        // 36 has id 253; pin 37 would have 260, too large for a byte.
        for (int p = 0; p < shape.pins; ++p) {
            sw["pin"].push_back({{"pinName", std::string("P").append(std::to_string(p))},
                                 {"id", p * 7 + 1},
                                 {"count", 1},
                                 {"activeType", p % 2 ? "activeLow" : "activeHigh"},
                                 {"direction", "output"}});
        }
        for (int b = 0; b < shape.bridges; ++b) {
            sw["bridge"].push_back(
                {{"name",
                  b == 0 ? std::string("usp") : std::string("dsp").append(std::to_string(b - 1))},
                 {"secondaryBus", (s + b) % 200}});
        }
        json commands = json::array();
        for (int c = 1; c <= shape.commands; ++c) {
            commands.push_back(
                {{"id", c}, {"address", s + c - 1}, {"regValue", c + 2}, {"delay", 4}});
        }
        sw["nonTransparentDevice"] = {
            {{"name", "nt"}, {"window", 1}, {"bar", 2}, {"commandSequence", commands}}};
        json ports = json::object();
        // 7 and 256 share no factor, so up to 256 ports get distinct keys; one more would
        // overwrite the first.
        for (int j = 0; j < shape.ports; ++j)
            ports[std::to_string((s + 7 * j) % 256)] = j + 1;
        sw["unusedPort"] = ports;
        list.push_back(sw);
    }
    return {{"type", "Inventory::PcieSwitchDir"}, {"name", "generated"}, {"pcieSwitch", list}};
}

}  // namespace testing_support
