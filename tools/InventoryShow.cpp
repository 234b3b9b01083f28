// The `show` command: an inventory file loaded, then printed as an indented tree
// or written back as JSON.
#include "tools/InventoryJson.h"

#include <ostream>
#include <string>
#include <vector>

#include "tools/Files.h"
#include "tools/InventoryJsonValues.h"
#include "tools/Log.h"

namespace PcieInventory {

namespace {

using Zel::AttrKind;
using Zel::GenericIf;
using Zel::Ptr;
using Zel::ZelAttr;
using Zel::ZelType;
using namespace inventory_json;

template <class F>
void forEach(GenericIf& g, ZelAttr const& a, F&& f) {
    // The callable gets (element, key) in the collection's order; if it throws, forEachElement
    // deletes its iterator before passing the exception on.
    forEachElement(g, a, f);
}

// Whether v is its type's default value (a value type's default, or no entity).
bool isDefault(GenericIf const* v, ZelAttr const& a) {
    if (!v)
        return true;
    ZelType const* t = a.valueType();
    // A set entity reference, or a value whose type has no codec, never counts as default, so
    // printEntity shows it.
    if (t->isEntity() || !t->valueCodec())
        return false;
    // Defaults are compared by text form, so values that print alike count as equal.
    return t->genericIf(static_cast<void const*>(nullptr), true)->strRep() == v->strRep();
}

// An entity on one line (its name, type, constructor arguments and the other
// attributes that differ from their defaults), then each collection, indented.
void printEntity(GenericIf& g, std::ostream& out, int depth) {
    std::string const indent(static_cast<std::size_t>(depth) * 2, ' ');
    ZelType const* t = g.type();
    out << indent << entityOf(g)->name().str() << "  (" << t->displayName() << ")";
    // Nested collections wait here until the entity's own line is complete, since their elements
    // print lines of their own.
    std::vector<Ptr<ZelAttr const>> children;
    for (auto const& a : shownAttributes(t)) {
        AttrKind const kind = Zel::attrKind(*a);
        if (kind == AttrKind::instantiatingCollection) {
            children.push_back(a);
        } else if (kind == AttrKind::valueCollection || kind == AttrKind::valueMap) {
            std::string items;
            forEach(g, *a, [&](Ptr<GenericIf> const& v, Ptr<GenericIf const> const& key) {
                items += items.empty() ? "" : ", ";
                if (kind == AttrKind::valueMap)
                    items += key->strRep().str() + ": ";
                items += v->strRep().str();
            });
            if (!items.empty())
                out << "  " << a->name() << "=[" << items << "]";
        } else {
            auto v = g.attributeOp({a->id(), GenericIf::kGet}, nullptr, nullptr);
            // Constructor arguments are shown even at their default. A null value of another kind
            // is skipped here, so "None" below appears only for a constructor argument.
            if (kind != AttrKind::constructorArgument && isDefault(v.ptr(), *a))
                continue;
            out << "  " << a->name() << "=" << (v ? v->strRep() : Zel::String8("None"));
        }
    }
    out << "\n";
    for (auto const& a : children) {
        bool first = true;
        forEach(g, *a, [&](Ptr<GenericIf> const& e, Ptr<GenericIf const> const&) {
            // The heading waits for the first element, so an empty collection prints nothing.
            if (first)
                out << indent << "  " << a->name() << ":\n";
            first = false;
            // Two levels deeper, as the heading takes the one between: at depth 0 the heading
            // starts after 2 spaces and the element after 4.
            printEntity(*e, out, depth + 2);
        });
    }
}

}  // namespace

void printTree(std::vector<Ptr<GenericIf>> const& roots, std::ostream& out) {
    for (auto const& g : roots)
        printEntity(*g, out, 0);
}

int show(ShowRequest const& request, std::ostream& out, std::ostream& err) {
    InputFile in(request.file);
    if (!in.ok()) {
        Logger(err).error(in.error());
        return 2;
    }
    std::vector<Ptr<GenericIf>> roots;
    try {
        // Loading finishes before anything is printed, so a file that fails to load leaves out
        // untouched and returns 2.
        roots = loadInventory(in.stream());
    } catch (std::exception const& e) {
        Logger(err).error(in.name(), ": ", e.what());
        return 2;
    }
    if (request.json) {
        writeInventoryJson(roots, out);
        // The JSON text ends at its closing bracket, already handed to out when the writer was
        // destroyed, so the newline follows it.
        out << "\n";
    } else {
        printTree(roots, out);
    }
    return 0;
}

}  // namespace PcieInventory
