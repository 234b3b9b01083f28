/*
 * Builds type objects and attribute descriptors and makes them findable by name. One process-wide
 * map from split type names to types serves typeNodeIs, typeNode and typeNodes. A type records
 * attributes in a queue, which keeps their order, and in a scope, itself a ZelAttr, which maps a
 * name to its current definition; attributeQEnq writes both. The constructor takes no attributes
 * from the base: inherited ones arrive as counterpart copies passed to attributeQEnq, and the base
 * lists a derived type once derivedTypeQEnq is called. The genericIf forms that have a codec use
 * it when it is set and otherwise raise an exception.
 */
#include "runtime/Type.h"

#include "runtime/GenericValue.h"

#include <algorithm>
#include <string>

#include "runtime/Exception.h"

namespace Zel {

namespace {

String8 quoted(std::string_view s) {
    return String8("'") + String8(s) + "'";
}

// ---- The tree of type names

using Path = std::vector<std::string>;

bool isNameChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits a well-formed "A::B::C" into its components; false when malformed.
bool pathOf(std::string_view name, Path& path) {
    path.clear();
    // Validating first means the loop never meets an empty component. For "Shop::Widget" the first
    // "::" is at 4, giving "Shop"; the search resumes at 6 and takes the rest, "Widget".
    if (!ZelType::isWellFormedTypeName(name))
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = name.find("::", start);
        path.emplace_back(name.substr(start, end - start));
        if (end == std::string_view::npos)
            return true;
        start = end + 2;
    }
}

Path checkedPath(std::string_view name) {
    Path path;
    if (!pathOf(name, path))
        throwRangeException("malformed type name " + quoted(name));
    return path;
}

// Component-wise order: depth first, siblings in byte order. Never destroyed, so
// that the types it holds stay reachable to the end of the process and nothing
// reads it after its destruction.
std::map<Path, Ptr<ZelType const>>& typeTree() {
    // Keys are split paths because plain strings would sort "A0" between "A" and "A::B", as '0'
    // comes before ':'. As paths the order is {"A"}, {"A","B"}, {"A0"}, which keeps nested types
    // directly behind their parent, as the scan in typeNodes needs. Creation on first use lets
    // static initialisers register types.
    static auto* const tree = new std::map<Path, Ptr<ZelType const>>;
    return *tree;
}

void throwArgOrder(char const* what, String8 const& typeName, String8 const& owner) {
    throwRangeException(String8(what) + " type " + quoted(typeName) + " of " + owner +
                        " has no argument name before it");
}

}  // namespace

// ---- ZelType

ZelType::ZelType(String8 const& name, ZelType const* enclosingType, ZelType const* baseType,
                 ZelTypeFlags flags)
    : name_(name), enclosing_(enclosingType), base_(baseType), flags_(flags) {
    // The scope's container is this type, so attributes made by attrIs on it pass the container
    // check in attributeQEnq. The container is a plain pointer, so type and scope do not keep each
    // other alive.
    scope_ = new ZelAttr(Name(name_), 0, this, nullptr, nullptr, {});
}

ZelType::~ZelType() {
    // The base holds plain pointers to its derived types, so this one must leave the list before
    // it is gone. base_ still holds its reference here, which keeps the base alive for the call.
    if (base_)
        base_->derivedTypeDel(this);
}

bool ZelType::isDerivedFrom(ZelType const* other) const noexcept {
    if (!other)
        return false;
    for (ZelType const* t = baseType(); t; t = t->baseType()) {
        if (t == other)
            return true;
    }
    return false;
}

void ZelType::derivedTypeQEnq(ZelType const* derived) const {
    if (!derived || derived->baseType() != this) {
        throwRangeException("type " + quoted(derived ? derived->displayName() : String8("null")) +
                            " does not derive directly from " + quoted(displayName()));
    }
    if (std::find(derived_.begin(), derived_.end(), derived) == derived_.end())
        derived_.push_back(derived);
}

void ZelType::derivedTypeDel(ZelType const* derived) const noexcept {
    auto it = std::find(derived_.begin(), derived_.end(), derived);
    if (it != derived_.end())
        derived_.erase(it);
}

void ZelType::typeFlagIs(std::uint32_t ZelTypeFlags::*word, std::uint32_t bit, bool flag) {
    std::uint32_t& w = flags_.*word;
    if (((w & bit) != 0) == flag)
        return;
    // The virtual check reads flags_, so the new bit must be in place before the call, and the old
    // words are put back on a throw. On a value type, isEntityIs(true) sets the bit, the check
    // throws, and the type stays a value type. To turn one into the other, clear the old flag
    // first.
    ZelTypeFlags const old = flags_;
    w ^= bit;
    try {
        typeFlagsDoEmbeddedWriteConstraints();
    } catch (...) {
        flags_ = old;
        throw;
    }
}

void ZelType::isValueTypeIs(bool flag) {
    typeFlagIs(&ZelTypeFlags::word0_, ZelTypeFlags::kValueType, flag);
}
void ZelType::isEntityIs(bool flag) {
    typeFlagIs(&ZelTypeFlags::word1_, ZelTypeFlags::kEntity, flag);
}
void ZelType::hasGenericIfSupportIs(bool flag) {
    typeFlagIs(&ZelTypeFlags::word1_, ZelTypeFlags::kGenericIfSupport, flag);
}

void ZelType::typeFlagsDoEmbeddedWriteConstraints() {
    if (isValueType() && isEntity()) {
        throwRangeException("type " + quoted(displayName()) +
                            " cannot be both a value type and an entity");
    }
}

void ZelType::constructorArgNameQEnq(String8 const& name) {
    ctorArgNames_.push_back(name);
}

void ZelType::constructorArgTypeQEnq(String8 const& typeName) {
    // The n-th type belongs to the n-th name, so there may not be more types than names. With one
    // name, the first type meets 0 >= 1 and goes in; a second meets 1 >= 1 and is refused.
    if (ctorArgTypes_.size() >= ctorArgNames_.size())
        throwArgOrder("constructor argument", typeName, "type " + quoted(displayName()));
    ctorArgTypes_.push_back(typeName);
}

void ZelType::attributeQEnq(Ptr<ZelAttr const> const& attr) {
    if (!attr)
        throwRangeException("null attribute for the queue of type " + quoted(displayName()));
    // The container must be this very type, so a base's attribute has to be passed as its
    // counterpart.
    if (attr->containerType() != this) {
        throwRangeException(
            "attribute " + quoted(attr->name()) + " of type " +
            quoted(attr->containerType() ? attr->containerType()->displayName() : String8()) +
            " cannot enter the queue of type " + quoted(displayName()));
    }
    if (std::find(attributes_.begin(), attributes_.end(), attr) != attributes_.end()) {
        throwRangeException("attribute " + quoted(attr->name()) +
                            " is already in the queue of type " + quoted(displayName()));
    }
    attributes_.push_back(attr);
    scope_->scope_[attr->name()] = attr;
}

Ptr<ZelAttr const> ZelType::attr(Name const& name) const {
    return scope_->attr(name);
}

Ptr<ZelAttr const> ZelType::attrById(AttributeId id) const {
    // Searches from the back so that a redefinition wins over an inherited entry with the same
    // identifier: for identifiers 1, 5, 1 the third entry is returned.
    for (auto it = attributes_.rbegin(); it != attributes_.rend(); ++it) {
        if ((*it)->id() == id)
            return *it;
    }
    return nullptr;
}

void ZelType::defaultCollectionIs(Ptr<ZelAttr const> const& attr) {
    if (attr && (attr->containerType() != this || !attr->flags().isCollection())) {
        throwRangeException("attribute " + quoted(attr->name()) + " is not a collection of type " +
                            quoted(displayName()));
    }
    defaultCollection_ = attr;
}

// Declared [[noreturn]], which is why callers can end without a return statement.
void ZelType::throwCannot(char const* what, bool generic) const {
    String8 text = "type " + quoted(displayName()) + " cannot " + what;
    if (generic)
        throw Exception(text, {ExceptionIds::kGenericIf});
    throw Exception(text);
}

Ptr<Entity> ZelType::newEntity(Name const&, Dir*) const {
    throwCannot("make an entity from a name alone", false);
}
Ptr<GenericIf> ZelType::genericIf(void const* value, bool isConst) const {
    if (codec_)
        return codec_->fromValue(this, value, isConst);
    throwCannot("make a generic object of a value", true);
}
Ptr<GenericIf> ZelType::genericIf(GenericIf const*, bool) const {
    throwCannot("make a generic object from another generic object", true);
}
Ptr<GenericIf> ZelType::genericIf(String8 const& text, bool isConst) const {
    if (codec_)
        return codec_->fromText(this, text, isConst);
    throwCannot("make a generic object from a text form", true);
}
Ptr<GenericIf> ZelType::genericIf_(PtrInterface* object, bool isConst) const {
    if (objectCodec_)
        return objectCodec_->make(this, object, isConst);
    throwCannot("make a generic object of an instance", true);
}

Ptr<GenericIf> ZelType::genericIf(PtrInterface* object, bool isConst) {
    if (!object)
        return nullptr;
    // Dispatches on the type the object itself reports, so an override of genericIf_ in that
    // type's class is the one that runs.
    ZelType const* t = object->fwkType();
    if (!t)
        throwInternalException("an object without a type object has no generic interface");
    return t->genericIf_(object, isConst);
}

void ZelType::typeNodeIs(ZelType const* type, String8 const& fullName) {
    if (!type)
        throwRangeException("null type for the type name " + quoted(fullName));
    Path path = checkedPath(fullName);
    // All checks come before the tree or fullName_ changes, so a refused call leaves both as they
    // were.
    if (path.back() != type->name().str()) {
        throwRangeException("type name " + quoted(fullName) + " does not end in the short name " +
                            quoted(type->name()) + " of its type");
    }
    if (!type->fullName_.empty() && type->fullName_ != fullName) {
        throwNameInUseException("type " + quoted(type->fullName_) + " cannot also be named " +
                                quoted(fullName));
    }
    auto& tree = typeTree();
    auto it = tree.find(path);
    if (it != tree.end()) {
        if (it->second.ptr() != type)
            throwNameInUseException("type name " + quoted(fullName) + " names another type");
        return;
    }
    tree.emplace(std::move(path), Ptr<ZelType const>(type));
    type->fullName_ = fullName;
}

bool ZelType::isWellFormedTypeName(std::string_view name) noexcept {
    if (name.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = name.find("::", start);
        // When no "::" is left, end is npos and substr cuts the oversized count to the rest of the
        // name. A trailing separator fails here: for "A::" start becomes 3 and the last part is
        // empty. A stray single colon lands inside a part and fails isNameChar.
        std::string_view const part = name.substr(start, end - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), isNameChar))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 2;
    }
}

Ptr<ZelType const> ZelType::typeNode(std::string_view fullName) {
    Path path;
    // A malformed name gives null here, whereas typeNodes throws for a malformed prefix.
    if (!pathOf(fullName, path))
        return nullptr;
    auto const& tree = typeTree();
    auto it = tree.find(path);
    return it == tree.end() ? nullptr : it->second;
}

std::vector<Ptr<ZelType const>> ZelType::typeNodes(std::string_view prefix) {
    Path const under = prefix.empty() ? Path() : checkedPath(prefix);
    auto const& tree = typeTree();
    std::vector<Ptr<ZelType const>> out;
    // lower_bound finds the prefix itself or, if no type has that name, the first type below it.
    // Matching paths are contiguous, so the first mismatch ends the scan: for "A" it takes {"A"}
    // and {"A","B"} and stops at {"A0"}.
    for (auto it = tree.lower_bound(under); it != tree.end(); ++it) {
        Path const& p = it->first;
        // The size test keeps std::equal from reading past the end of a shorter path.
        if (p.size() < under.size() || !std::equal(under.begin(), under.end(), p.begin()))
            break;
        out.push_back(it->second);
    }
    return out;
}

// ---- ZelAttr

ZelAttr::ZelAttrIntrospectionFlags::ZelAttrIntrospectionFlags(std::uint32_t value) : value_(0) {
    // Tested before narrowing to 8 bits, where 256 would become 0 and pass unnoticed.
    if (value > kMax)
        throwRangeException("ZelAttrIntrospectionFlags::value > 0x3f not allowed");
    value_ = static_cast<std::uint8_t>(value);
}

ZelAttr::ZelAttr(Name const& name, AttributeId id, ZelType const* containerType,
                 ZelType const* valueType, ZelType const* keyType, AttrFlags flags,
                 ZelAttrIntrospectionFlags introspection)
    : name_(name),
      id_(id),
      container_(containerType),
      valueType_(valueType),
      keyType_(keyType),
      flags_(flags),
      introspection_(introspection) {}

ZelAttr::~ZelAttr() = default;

void ZelAttr::elementConstructorArgNameQEnq(String8 const& name) {
    elementArgNames_.push_back(name);
}

void ZelAttr::elementConstructorArgTypeQEnq(String8 const& typeName) {
    if (elementArgTypes_.size() >= elementArgNames_.size())
        throwArgOrder("element constructor argument", typeName, "attribute " + quoted(name_));
    elementArgTypes_.push_back(typeName);
}

Ptr<ZelAttr> ZelAttr::counterpart(ZelType const* derivedType) const {
    if (!derivedType || !derivedType->isDerivedFrom(container_)) {
        throwRangeException(
            "type " + quoted(derivedType ? derivedType->displayName() : String8("null")) +
            " does not derive from " + quoted(container_ ? container_->displayName() : String8()) +
            ", the container of attribute " + quoted(name_));
    }
    // The constructor covers only some fields and the rest are copied below, so a field added to
    // ZelAttr must be copied here too. The result is in no queue or scope until the caller enters
    // it.
    Ptr<ZelAttr> c =
        new ZelAttr(name_, id_, derivedType, valueType(), keyType(), flags_, introspection_);
    c->keyAttr_ = keyAttr_;
    c->secondAttr_ = secondAttr_;
    c->keyMemberName_ = keyMemberName_;
    c->elementArgNames_ = elementArgNames_;
    c->elementArgTypes_ = elementArgTypes_;
    c->elementNameFromKey_ = elementNameFromKey_;
    // Copies the map but not the attributes in it: they are shared and keep their old container.
    c->scope_ = scope_;
    return c;
}

Ptr<ZelAttr const> ZelAttr::attr(Name const& name) const {
    auto it = scope_.find(name);
    return it == scope_.end() ? nullptr : it->second;
}

Ptr<ZelAttr const> ZelAttr::attrDel(Name const& name) {
    auto it = scope_.find(name);
    if (it == scope_.end())
        return nullptr;
    // Moved out before the erase, so the attribute outlives its entry. A type's queue that also
    // holds it is not touched.
    Ptr<ZelAttr const> removed = std::move(it->second);
    scope_.erase(it);
    return removed;
}

Ptr<ZelAttr> ZelAttr::attrIs(Name const& name, ZelType const* valueType, ZelAttr const* keyAttr,
                             ZelAttr const* secondAttr, AttrFlags flags, AttributeId id) {
    if (name.empty())
        throwRangeException("empty attribute name in scope " + quoted(name_));
    if (!valueType)
        throwRangeException("attribute " + quoted(name) + " has no value type");
    // The new attribute gets this scope's container, not the scope as its container. Its key type
    // is null until keyTypeIs sets it.
    Ptr<ZelAttr> a = new ZelAttr(name, id, container_, valueType, nullptr, flags);
    a->keyAttr_ = keyAttr;
    a->secondAttr_ = secondAttr;
    scope_[name] = a;
    return a;
}

AttrKind attrKind(ZelAttr const& attr) noexcept {
    ZelAttr::AttrFlags const f = attr.flags();
    if (!f.isModelAttribute())
        return AttrKind::internal;
    if (f.isConstructorArgument())
        return AttrKind::constructorArgument;
    // Collections are tested before entity references because the bits can overlap:
    // AttrFlagSet::instantiatingCollection has word 0 = 0x09a20143, which contains both 0x01800000
    // and 0x08000000. In the other order it would be reported as an entity reference.
    if (f.isCollection()) {
        if (f.isInstantiating())
            return AttrKind::instantiatingCollection;
        return attr.keyMemberName().empty() ? AttrKind::valueMap : AttrKind::valueCollection;
    }
    if (f.isEntityValued())
        return AttrKind::entityReference;
    return AttrKind::scalar;
}

char const* attrKindName(AttrKind kind) noexcept {
    // There is no default label, so a compiler can warn when a new AttrKind lacks a case; the
    // return after the switch covers values outside the enumeration.
    switch (kind) {
        case AttrKind::internal: return "internal";
        case AttrKind::constructorArgument: return "constructor argument";
        case AttrKind::scalar: return "scalar";
        case AttrKind::entityReference: return "entity reference";
        case AttrKind::valueCollection: return "value collection";
        case AttrKind::valueMap: return "value map";
        case AttrKind::instantiatingCollection: return "instantiating collection";
    }
    return "unknown";
}

}  // namespace Zel
