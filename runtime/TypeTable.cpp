#include "runtime/TypeTable.h"

#include "runtime/Exception.h"

namespace Zel::TypeTable {

ZelType* keptTypeObject(ZelType* fresh, char const* fullName) {
    Ptr<ZelType> hold(fresh);  // destroys the object if entering it fails
    ZelType::typeNodeIs(fresh, fullName);
    if (ZelType const* base = fresh->baseType())
        base->derivedTypeQEnq(fresh);
    fresh->isNondestructingIs(true);
    return fresh;
}

namespace {

ZelType const* required(TypeFn fn, char const* what, Row const& row) {
    if (!fn)
        return nullptr;
    ZelType const* t = fn();
    if (!t) {
        throwInternalException(String8("the ") + what + " of type '" + row.fullName +
                               "' is not created yet");
    }
    return t;
}

void describe(ZelType* t, Row const& row) {
    t->sizeIs(row.size);
    if (row.kind == Kind::value)
        t->isValueTypeIs(true);
    if (row.kind == Kind::entity)
        t->isEntityIs(true);
    for (Arg const& a : row.args) {
        t->constructorArgNameQEnq(a.name);
        t->constructorArgTypeQEnq(a.typeName);
    }
    if (ZelType const* base = t->baseType()) {
        for (auto const& inherited : base->attributeQ())
            t->attributeQEnq(inherited->counterpart(t));
    }
    for (Attr const& a : row.attrs) {
        Ptr<ZelAttr> attr = t->attrScope()->attrIs(a.name, required(a.valueType, a.name, row),
                                                   nullptr, nullptr, a.flags, a.id);
        attr->introspectionFlagsIs(ZelAttr::ZelAttrIntrospectionFlags(a.introspection));
        t->attributeQEnq(attr);
    }
}

}  // namespace

void typesIs(std::span<Row const> rows, std::span<ZelType*> slots) {
    if (slots.size() != rows.size())
        throwInternalException("type table and slots differ in length");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row const& row = rows[i];
        ZelType const* enclosing = required(row.enclosing, "enclosing type", row);
        ZelType const* base = required(row.base, "base type", row);
        slots[i] = keptTypeObject(new ZelType(row.name, enclosing, base, {}), row.fullName);
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        describe(slots[i], rows[i]);
}

}  // namespace Zel::TypeTable
