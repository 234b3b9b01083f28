// `pcie-inventory describe [TYPE] [--json]`: the type registry as a person or a
// script reads it.
//
// For each type (every type of the tree of type names, in tree order, or the one
// named by its full name) it prints the full name, base type, instance size, type
// flags, constructor arguments and default collection, then a table of the type's
// attribute queue in queue order, so that a derived type shows the attributes it
// inherits before its own. Instantiating collections get a second table with the
// arguments with which the container creates an element and whether it names the
// element from its key.
//
// The text form is for reading and may change; the JSON form ({"types": [...]})
// carries the same facts and is what scripts should use. In it identifiers,
// sizes and introspection flags are numbers, flag words are pairs of hex strings
// ("0x09a20143") as the catalogue writes them, and absent values are null.
//
// TYPICAL USAGE
//   PcieInventory::DescribeRequest request;
//   request.typeName = "Inventory::PcieSwitch";
//   return PcieInventory::describe(request, std::cout, std::cerr);
//
// Threads: reads the registry, which is only read once the module is loaded.
#pragma once

#include <iosfwd>
#include <string>

namespace PcieInventory {

struct DescribeRequest {
    std::string typeName;  // a full name; empty: every registered type
    bool json = false;
};

// The status the process should exit with: 0, or 2 when the named type is not
// registered (the message on err names it and lists the registered types).
int describe(DescribeRequest const& request, std::ostream& out, std::ostream& err);

}  // namespace PcieInventory
