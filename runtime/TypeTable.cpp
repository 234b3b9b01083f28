/*
 * Turns constant table rows into live type objects in two passes, so that a row can refer to a
 * type which a later row creates. typesIs allocates and enters every object first, then has
 * describe fill each one in. Rows name types by function rather than by pointer, and required
 * calls that function only at the moment of use. Base and element data are copied as they stand
 * then, which is why the order of rows matters.
 */
#include "runtime/TypeTable.h"

#include "runtime/Exception.h"
#include "runtime/Introspection.h"

namespace Zel::TypeTable {

ZelType* keptTypeObject(ZelType* fresh, char const* fullName) {
    Ptr<ZelType> hold(fresh);  // destroys the object if entering it fails
    ZelType::typeNodeIs(fresh, fullName);
    if (ZelType const* base = fresh->baseType())
        base->derivedTypeQEnq(fresh);
    // hold gives up its reference at the return, so the mark must be set by then for the raw
    // pointer to stay good. Being the last step, it leaves a failure further up free to destroy
    // the object.
    fresh->isNondestructingIs(true);
    return fresh;
}

namespace {

// Null has two meanings here: a null fn says the row names no such type and passes through as
// null, while a function that returns null means the type is not created yet, and throws.
ZelType const* required(TypeFn fn, char const* what, char const* of) {
    if (!fn)
        return nullptr;
    ZelType const* t = fn();
    if (!t)
        throwInternalException(String8("the ") + what + " of '" + of + "' is not created yet");
    return t;
}

void constructorArgsIs(ZelType* t, Row const& row) {
    if (ZelType const* base = t->baseType()) {
        auto const& names = base->constructorArgNames();
        auto const& types = base->constructorArgTypes();
        // Names and types are parallel queues, so both grow together and the loop stops at the
        // shorter one.
        for (std::size_t i = 0; i < names.size() && i < types.size(); ++i) {
            t->constructorArgNameQEnq(names[i]);
            t->constructorArgTypeQEnq(types[i]);
        }
    }
    for (Attr const& a : row.attrs) {
        if (!a.flags.isConstructorArgument())
            continue;
        t->constructorArgNameQEnq(a.name);
        t->constructorArgTypeQEnq(required(a.valueType, "value type", a.name)->fullName());
    }
}

void entered(IntrospectionReactor* r, ZelType* t, Ptr<ZelAttr const> const& attr) {
    t->attributeQEnq(attr);
    if (r) {
        r->handleAttr(attr);
        r->handleAttrContextExit();
    }
}

// A collection defined through the type's scope.
void scopedAttrIs(IntrospectionReactor* r, ZelType* t, Attr const& a) {
    ZelAttr* scope = t->attrScope();
    ZelType const* element = required(a.valueType, "value type", a.name);
    scope->attrDel(a.name);
    Ptr<ZelAttr const> keyAttr = scope->attr(a.keyMember);
    Ptr<ZelAttr> attr = scope->attrIs(a.name, element, keyAttr.ptr(), nullptr, a.flags, a.id);
    attr->keyTypeIs(required(a.keyType, "key type", a.name));
    bool const instantiating = a.flags.isInstantiating();
    if (instantiating) {
        auto const& names = element->constructorArgNames();
        auto const& types = element->constructorArgTypes();
        // For an element type taking (name, slot), elements named from their key start at 1 and
        // copy only slot; otherwise both are copied. Arguments the element type gains later do not
        // reach attr.
        for (std::size_t i = a.elementNameFromKey ? 1 : 0; i < names.size() && i < types.size();
             ++i) {
            attr->elementConstructorArgNameQEnq(names[i]);
            attr->elementConstructorArgTypeQEnq(types[i]);
        }
    }
    attr->keyMemberNameIs(a.keyMember);
    if (instantiating)
        attr->elementNameFromKeyIs(a.elementNameFromKey);
    attr->introspectionFlagsIs(ZelAttr::ZelAttrIntrospectionFlags(a.introspection));
    entered(r, t, attr);
}

void plainAttrIs(IntrospectionReactor* r, ZelType* t, Attr const& a) {
    ZelType const* value = required(a.valueType, "value type", a.name);
    ZelType const* key = a.keyType ? required(a.keyType, "key type", a.name) : nullptr;
    ZelAttr::ZelAttrIntrospectionFlags const introspection(a.introspection);
    if (r) {
        // The runtime keeps it; the returned reference is dropped at once.
        r->defNoninstantiatingAttr(t, a.name, value, key, a.flags, introspection, a.id);
        return;
    }
    Ptr<ZelAttr> attr = t->attrScope()->attrIs(a.name, value, nullptr, nullptr, a.flags, a.id);
    attr->keyTypeIs(key);
    attr->introspectionFlagsIs(introspection);
    t->attributeQEnq(attr);
}

}  // namespace

void describe(ZelType* t, Row const& row, IntrospectionReactor* r) {
    ZelType const* base = t->baseType();
    if (r)
        r->handleType(t, base);
    t->sizeIs(row.size);
    if (row.kind == Kind::value && !t->isValueType())
        t->isValueTypeIs(true);
    if (row.kind == Kind::entity)
        t->isEntityIs(true);
    if (row.genericIf)
        t->hasGenericIfSupportIs(true);
    constructorArgsIs(t, row);
    if (base) {
        // The base's queue already holds counterparts from its own base, so one level of copying
        // carries the whole chain: with two attributes on A and one added by B, a type derived
        // from B gets three.
        for (auto const& inherited : base->attributeQ())
            entered(r, t, inherited->counterpart(t));
    }
    for (Attr const& a : row.attrs) {
        if (a.keyMember)
            scopedAttrIs(r, t, a);
        else
            plainAttrIs(r, t, a);
    }
    // A separate pass, since the lookup by name needs the attribute to have been made.
    for (Attr const& a : row.attrs) {
        if (a.defaultCollection)
            t->defaultCollectionIs(t->attr(a.name));
    }
    if (r)
        r->handleScopeExit();
}

void typesIs(std::span<Row const> rows, std::span<ZelType*> slots) {
    if (slots.size() != rows.size())
        throwInternalException("type table and slots differ in length");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row const& row = rows[i];
        ZelType const* enclosing = required(row.enclosing, "enclosing type", row.fullName);
        ZelType const* base = required(row.base, "base type", row.fullName);
        // The slot is filled before the next row is resolved, so a later row's base function can
        // find this type. If a later row throws, the objects already made stay.
        slots[i] = keptTypeObject(new ZelType(row.name, enclosing, base, {}), row.fullName);
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        describe(slots[i], rows[i], nullptr);
}

}  // namespace Zel::TypeTable
