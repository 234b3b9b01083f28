// Replaying `mirror --watch` lines over an inventory's JSON (an array of
// roots, as `show --json` writes it): what a script that follows a mirror
// does. The type registry says how each path component and key is found.
// canonical() gives a form in which two inventories compare equal whatever
// the order of their collections' elements.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "runtime/Type.h"
#include "tools/InventoryJson.h"

namespace testing_support {

using WatchJson = nlohmann::ordered_json;

// Turns each %XX of a path component back into its byte, so sw%200 gives "sw 0". A % with fewer
// than two characters after it is copied as it stands; two characters such as zz make std::stoi
// throw.
inline std::string percentDecoded(std::string const& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A string key gives its bare text, without the quotes dump() would add, and a number gives its
// digits, so the key 4 matches the path component "4".
inline std::string keyText(WatchJson const& k) {
    return k.is_string() ? k.get<std::string>() : k.dump();
}

// The element of list whose member `member` has the text text, or end.
inline WatchJson::iterator elementOf(WatchJson& list, std::string const& member,
                                     std::string const& text) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->contains(member) && keyText((*it)[member]) == text)
            return it;
    }
    return list.end();
}

inline std::vector<Zel::Ptr<Zel::ZelAttr const>> childCollections(Zel::ZelType const* t) {
    std::vector<Zel::Ptr<Zel::ZelAttr const>> out;
    for (auto const& a : PcieInventory::shownAttributes(t)) {
        if (Zel::attrKind(*a) == Zel::AttrKind::instantiatingCollection)
            out.push_back(a);
    }
    return out;
}

// The object of the entity at path, and its type.
inline WatchJson& entityAt(WatchJson& doc, std::string const& path, Zel::ZelType const*& type) {
    std::vector<std::string> parts;
    // Starting at 1 skips the leading slash; each step takes the text up to the next slash or the
    // end. Splitting comes before decoding, so a %2F inside a name does not split it.
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t const next = std::min(path.find('/', at), path.size());
        parts.push_back(percentDecoded(path.substr(at, next - at)));
        at = next + 1;
    }
    auto root = elementOf(doc, "name", parts.at(0));
    if (root == doc.end())
        throw std::runtime_error("no root " + parts[0]);
    WatchJson* e = &*root;
    // Only the root's type is read from the JSON; below it, each type comes from the attribute
    // that holds the child.
    Zel::Ptr<Zel::ZelType const> t = Zel::ZelType::typeNode((*e)["type"].get<std::string>());
    type = t.ptr();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        auto const collections = childCollections(type);
        Zel::Ptr<Zel::ZelAttr const> a = collections.at(0);
        // Where a type has several child collections, the path names the one meant before the key,
        // as in /switches/sw%200/bridge/usp; with a single one, as under /switches, the key
        // follows at once. The increment moves i on to the key, and a path that ends before it
        // makes at(i) throw.
        if (collections.size() > 1)
            a = type->attr(Zel::Name(parts[i++]));
        std::string const member =
            a->elementNameFromKey() ? a->keyMemberName().str() : std::string("name");
        auto child = elementOf((*e)[a->name().str()], member, parts.at(i));
        if (child == (*e)[a->name().str()].end())
            throw std::runtime_error("nothing at " + path);
        e = &*child;
        type = a->valueType();
    }
    return *e;
}

inline void replayWatchLine(WatchJson& doc, WatchJson const& line) {
    if (line.contains("event"))
        return;
    std::string const path = line["path"];
    if (!line.contains("attribute")) {
        std::string const name = percentDecoded(path.substr(1));
        auto at = elementOf(doc, "name", name);
        // The old root of this name goes first, so a line for a root already present replaces it
        // instead of adding a second one.
        if (at != doc.end())
            doc.erase(at);
        if (!line.contains("removed"))
            doc.push_back(line["value"]);
        return;
    }
    Zel::ZelType const* t = nullptr;
    WatchJson& e = entityAt(doc, path, t);
    std::string const name = line["attribute"];
    Zel::Ptr<Zel::ZelAttr const> a = t->attr(Zel::Name(name));
    bool const removed = line.contains("removed");
    switch (Zel::attrKind(*a)) {
        case Zel::AttrKind::instantiatingCollection:
        case Zel::AttrKind::valueCollection: {
            WatchJson& list = e[name];
            auto at = elementOf(list, a->keyMemberName().str(), keyText(line["key"]));
            // Erasing first turns a line for a present key into a replacement, and the removal of
            // an absent key does nothing. The new element lands at the end, so compare the result
            // through canonical().
            if (at != list.end())
                list.erase(at);
            if (!removed)
                list.push_back(line["value"]);
            return;
        }
        case Zel::AttrKind::valueMap:
            if (removed)
                e[name].erase(keyText(line["key"]));
            else
                e[name][keyText(line["key"])] = line["value"];
            return;
        default: e[name] = line["value"];
    }
}

// Every array's elements in one order (by their text), members by name.
inline nlohmann::json canonical(WatchJson const& j) {
    if (j.is_array()) {
        std::vector<nlohmann::json> items;
        for (auto const& x : j)
            items.push_back(canonical(x));
        // The elements are canonical before they are sorted, so their text no longer depends on
        // the order inside them. Text order is not number order: 2, 10 becomes 10, 2. Duplicates
        // are kept.
        std::sort(items.begin(), items.end(),
                  [](auto const& a, auto const& b) { return a.dump() < b.dump(); });
        return nlohmann::json(items);
    }
    if (j.is_object()) {
        nlohmann::json o = nlohmann::json::object();
        for (auto const& [k, v] : j.items())
            o[k] = canonical(v);
        return o;
    }
    return nlohmann::json::parse(j.dump());
}

}  // namespace testing_support
