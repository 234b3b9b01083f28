// The type registry: type objects, attribute descriptors and the tree of type names.
//
// OVERVIEW
//   Every type the runtime can describe has one Zel::ZelType object: its short
//   name, its full name in the tree of type names, its base type and the types
//   derived from it, its instance size, its type flags, its constructor
//   arguments and its attributes. An attribute is described by a Zel::ZelAttr:
//   name, identifier (Zel::AttributeId), container type, value type, key type,
//   two flag words and the introspection flags; a collection attribute also
//   carries its key member and the arguments with which the container creates
//   an element.
//
//   A type keeps its attributes twice:
//     - the attribute queue (attributeQ()): every attribute entered with
//       attributeQEnq, in the order entered. A derived type enters the
//       counterparts of its base's attributes first, then its own, so that a
//       redefinition of an inherited name (isNondestructing, fwkKey) stands in
//       the queue after the inherited entry;
//     - the attribute scope (attrScope()): a ZelAttr that maps each name to the
//       attribute that defines it now. attributeQEnq enters the attribute into
//       the scope too, replacing an entry of the same name; attrIs and attrDel
//       change the scope only. attr(name) is the lookup through the scope, so an
//       inherited attribute is found by name on the derived type.
//
// TYPICAL USAGE (what a type's registration does)
//   Zel::ZelType* t = new Widget::_Type("Widget", nullptr, Zel::Entity::_fwkType(), {});
//   t->isNondestructingIs(true);
//   Zel::ZelType::typeNodeIs(t, "Shop::Widget");
//   t->sizeIs(sizeof(Widget));
//   t->isEntityIs(true);
//   t->constructorArgNameQEnq("name");
//   t->constructorArgTypeQEnq("Zel::Name");
//   for (auto const& a : t->baseType()->attributeQ())
//       t->attributeQEnq(a->counterpart(t));
//   auto colour = t->attrScope()->attrIs("colour", Zel::Builtin<unsigned>::_fwkType(),
//                                        nullptr, nullptr, Zel::AttrFlagSet::scalar, 258);
//   colour->introspectionFlagsIs(Zel::ZelAttr::ZelAttrIntrospectionFlags(Zel::ZelAttr::ZelAttrIntrospectionFlags::kClientVisible));
//   t->attributeQEnq(colour);
//
// OWNERSHIP AND LIFETIME
//   1. Type objects live until the process ends: whoever creates one for a
//      program type marks it nondestructing and keeps it in a static slot, and
//      the tree of type names holds a counted reference to every type entered
//      into it. The tree itself is never destroyed, so nothing in it is torn
//      down during static destruction and everything stays reachable.
//   2. A type holds its base type and enclosing type counted; a base holds its
//      derived types uncounted (a derived type that is destroyed leaves its
//      base's list).
//   3. An attribute holds its value type, key type, key attribute and second
//      attribute counted, and its container uncounted: the container owns it.
//
// THE TREE OF TYPE NAMES
//   Full names are "::"-separated paths ("Inventory::Smbus::Device"); the last
//   component is the type's short name. typeNodes() lists the types depth first,
//   siblings in byte order of their names, so a type's nested types follow it.
//   A name names one type; a type has one full name.
//
// FLAG WORDS
//   Type flags (ZelTypeFlags): word 0 bit 0 "value type" (instances are values,
//   not entities), word 1 bit 27 "entity", word 1 bit 29 "has a generic
//   interface"; the other bits are stored and carried, not interpreted. A type is
//   never both a value type and an entity (typeFlagsDoEmbeddedWriteConstraints).
//   Attribute flags (AttrFlags): see attrKind() below for the bits the runtime
//   reads; the others are stored and carried. Introspection flags are a 6-bit
//   value that the runtime stores and prints; it gives no bit a meaning.
//
// Threads: not thread-safe. Type objects are created and filled, and the tree of
// type names is changed, on one thread (the process's start-up or module load);
// afterwards they are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/Entity.h"
#include "runtime/Ptr.h"
#include "runtime/String.h"

namespace Zel {

class Dir;
class GenericIf;
namespace NboAttrLog {
class In;
class Out;
}  // namespace NboAttrLog
class ZelAttr;
struct ValueCodec;
// How the instances of a type without a _Type class of its own become generic
// objects: ZelType::genericIf_ calls make when it is set.
struct ObjectCodec {
    Ptr<GenericIf> (*make)(ZelType const* type, PtrInterface* object, bool isConst);
};

class ZelType : public PtrInterface {
public:
    // 64 bits in two 32-bit words.
    class ZelTypeFlags {
    public:
        static constexpr std::uint32_t kValueType = 0x00000001u;         // word 0
        static constexpr std::uint32_t kEntity = 0x08000000u;            // word 1
        static constexpr std::uint32_t kGenericIfSupport = 0x20000000u;  // word 1

        constexpr ZelTypeFlags() noexcept = default;
        constexpr ZelTypeFlags(std::uint32_t word0, std::uint32_t word1) noexcept
            : word0_(word0), word1_(word1) {}
        constexpr std::uint32_t word0() const noexcept { return word0_; }
        constexpr std::uint32_t word1() const noexcept { return word1_; }
        friend constexpr bool operator==(ZelTypeFlags a, ZelTypeFlags b) noexcept {
            return a.word0_ == b.word0_ && a.word1_ == b.word1_;
        }

    private:
        friend class ZelType;
        std::uint32_t word0_ = 0;
        std::uint32_t word1_ = 0;
    };

    // name: the short name; enclosingType: the type this one is nested in, or
    // null; baseType: the type this one derives from, or null. The full name is
    // empty until typeNodeIs enters the type into the tree of type names.
    ZelType(String8 const& name, ZelType const* enclosingType, ZelType const* baseType,
            ZelTypeFlags flags);
    ~ZelType() override;

    String8 const& name() const noexcept { return name_; }
    String8 const& fullName() const noexcept { return fullName_; }
    // The full name when there is one, else the short name: for messages.
    String8 const& displayName() const noexcept { return fullName_.empty() ? name_ : fullName_; }
    ZelType const* enclosingType() const noexcept { return enclosing_.ptr(); }
    ZelType const* baseType() const noexcept { return base_.ptr(); }
    // True when other is this type's base, its base's base, and so on.
    bool isDerivedFrom(ZelType const* other) const noexcept;

    // The types entered as derived from this one, in the order entered. Entering
    // a type twice is a no-op; a type whose base is not this one is refused
    // (RangeException).
    std::vector<ZelType const*> const& derivedTypes() const noexcept { return derived_; }
    void derivedTypeQEnq(ZelType const* derived) const;

    std::size_t size() const noexcept { return size_; }
    void sizeIs(std::size_t bytes) noexcept { size_ = bytes; }

    // Each setter changes its bit only when it differs, then calls
    // typeFlagsDoEmbeddedWriteConstraints(); when that throws, the flags are
    // restored and the exception propagates.
    ZelTypeFlags typeFlags() const noexcept { return flags_; }
    bool isValueType() const noexcept { return flags_.word0_ & ZelTypeFlags::kValueType; }
    void isValueTypeIs(bool flag);
    bool isEntity() const noexcept { return flags_.word1_ & ZelTypeFlags::kEntity; }
    void isEntityIs(bool flag);
    bool hasGenericIfSupport() const noexcept {
        return flags_.word1_ & ZelTypeFlags::kGenericIfSupport;
    }
    void hasGenericIfSupportIs(bool flag);
    // Checks the flags after a change. The runtime's rule: a type is not both a
    // value type and an entity (RangeException). A derived class may add rules;
    // it should call this one.
    virtual void typeFlagsDoEmbeddedWriteConstraints();

    // Constructor arguments as name / type-name pairs in declaration order. A
    // type name must follow its argument's name (RangeException otherwise).
    std::vector<String8> const& constructorArgNames() const noexcept { return ctorArgNames_; }
    std::vector<String8> const& constructorArgTypes() const noexcept { return ctorArgTypes_; }
    void constructorArgNameQEnq(String8 const& name);
    void constructorArgTypeQEnq(String8 const& typeName);

    // The attribute queue (see the header comment). An attribute of another
    // container, or one already in the queue, is refused (RangeException).
    std::vector<Ptr<ZelAttr const>> const& attributeQ() const noexcept { return attributes_; }
    void attributeQEnq(Ptr<ZelAttr const> const& attr);

    // The attribute scope, and lookups through it.
    ZelAttr* attrScope() noexcept { return scope_.ptr(); }
    ZelAttr const* attrScope() const noexcept { return scope_.ptr(); }
    Ptr<ZelAttr const> attr(Name const& name) const;
    // The attribute of the queue with that identifier entered last, or null.
    Ptr<ZelAttr const> attrById(AttributeId id) const;

    // The collection that a generic client lists by default, or null. Must be a
    // collection attribute of this type (RangeException); null clears it.
    Ptr<ZelAttr const> const& defaultCollection() const noexcept { return defaultCollection_; }
    void defaultCollectionIs(Ptr<ZelAttr const> const& attr);

    // Operations a type of the model overrides. The runtime's versions raise a
    // Zel::Exception saying that the type cannot do it (the genericIf forms are
    // generic-interface errors, ExceptionIds::kGenericIf).
    //
    // WARNING: genericIf("text", ...) with a string literal picks the void const*
    // form; pass a Zel::String8 for the text form.
    virtual Ptr<Entity> newEntity(Name const& name, Dir* dir) const;
    // The stream factory: a new, detached entity of this type from the
    // constructor arguments at the input's read position. The runtime's
    // version raises Zel::Exception (defined with the attribute log).
    virtual Ptr<Entity> newEntity(Ptr<NboAttrLog::In> const& input,
                                  PtrInterface::NotifieeConst::Zel_BitSet flags,
                                  std::uint32_t number, PtrInterface* msgChannelEntry) const;
    // Makes the agent of child, a member of collection attr of an entity of
    // this type, for out, and announces it. A type object handles its own child
    // collections and hands any other attribute to its base type's; the
    // runtime's version, reached with no base left, raises Zel::Exception.
    virtual Ptr<Entity::ZelNboAttrLogSa> childAttrLogIs(ZelAttr const* attr, Entity* child,
                                                        Ptr<NboAttrLog::Out> const& out) const;
    virtual Ptr<GenericIf> genericIf(void const* value, bool isConst) const;
    virtual Ptr<GenericIf> genericIf(GenericIf const* other, bool isConst) const;
    virtual Ptr<GenericIf> genericIf(String8 const& text, bool isConst) const;
    virtual Ptr<GenericIf> genericIf_(PtrInterface* object, bool isConst) const;

    // The generic object of an instance as its own type makes it:
    // object->fwkType()->genericIf_(object, isConst); null for a null object.
    static Ptr<GenericIf> genericIf(PtrInterface* object, bool isConst);

    // Of a value type: how its values become generic objects. With a codec, the
    // runtime's genericIf(void const*, bool) copies a value (null: the default
    // value) and genericIf(String8, bool) parses one from its text form.
    ValueCodec const* valueCodec() const noexcept { return codec_; }
    void valueCodecIs(ValueCodec const* codec) noexcept { codec_ = codec; }
    ObjectCodec const* objectCodec() const noexcept { return objectCodec_; }
    void objectCodecIs(ObjectCodec const* codec) noexcept { objectCodec_ = codec; }

    // Enters type into the tree of type names under fullName and sets its full
    // name. Entering a type again under its own full name is a no-op. Errors:
    // a malformed name, or one whose last component is not the type's short
    // name (RangeException); a name that names another type, or a type that
    // already has another full name (NameInUseException).
    static void typeNodeIs(ZelType const* type, String8 const& fullName);
    // The type of that full name, or null.
    static Ptr<ZelType const> typeNode(std::string_view fullName);
    // True for a "::"-separated path of non-empty names made of letters, digits
    // and '_': the form of a full name.
    static bool isWellFormedTypeName(std::string_view name) noexcept;
    // The types whose full names lie under prefix (the type of that name itself
    // included; every type when prefix is empty), in tree order.
    static std::vector<Ptr<ZelType const>> typeNodes(std::string_view prefix = {});

private:
    void typeFlagIs(std::uint32_t ZelTypeFlags::*word, std::uint32_t bit, bool flag);
    void derivedTypeDel(ZelType const* derived) const noexcept;
    [[noreturn]] void throwCannot(char const* what, bool generic) const;

    String8 name_;
    mutable String8 fullName_;  // the tree's entry, set by typeNodeIs
    Ptr<ZelType const> enclosing_;
    Ptr<ZelType const> base_;
    mutable std::vector<ZelType const*> derived_;
    std::size_t size_ = 0;
    ZelTypeFlags flags_;
    std::vector<String8> ctorArgNames_;
    std::vector<String8> ctorArgTypes_;
    std::vector<Ptr<ZelAttr const>> attributes_;
    Ptr<ZelAttr> scope_;
    Ptr<ZelAttr const> defaultCollection_;
    ValueCodec const* codec_ = nullptr;
    ObjectCodec const* objectCodec_ = nullptr;
};

class ZelAttr : public PtrInterface {
public:
    // Two 32-bit words. The runtime reads the bits named here; attrKind() says how.
    class AttrFlags {
    public:
        // word 0
        static constexpr std::uint32_t kModelAttribute = 0x00000100u;  // clear: runtime-internal
        static constexpr std::uint32_t kCollectionBits = 0x01800000u;  // bits 23 and 24
        static constexpr std::uint32_t kEntityValued = 0x08000000u;
        // word 1
        static constexpr std::uint32_t kInstantiating = 0x10000000u;
        static constexpr std::uint32_t kConstructorArgument = 0x40000000u;

        constexpr AttrFlags() noexcept = default;
        constexpr AttrFlags(std::uint32_t word0, std::uint32_t word1) noexcept
            : word0_(word0), word1_(word1) {}
        constexpr std::uint32_t word0() const noexcept { return word0_; }
        constexpr std::uint32_t word1() const noexcept { return word1_; }
        constexpr bool isModelAttribute() const noexcept { return word0_ & kModelAttribute; }
        constexpr bool isCollection() const noexcept { return word0_ & kCollectionBits; }
        constexpr bool isEntityValued() const noexcept { return word0_ & kEntityValued; }
        constexpr bool isInstantiating() const noexcept { return word1_ & kInstantiating; }
        constexpr bool isConstructorArgument() const noexcept {
            return word1_ & kConstructorArgument;
        }
        friend constexpr bool operator==(AttrFlags a, AttrFlags b) noexcept {
            return a.word0_ == b.word0_ && a.word1_ == b.word1_;
        }

    private:
        std::uint32_t word0_ = 0;
        std::uint32_t word1_ = 0;
    };

    // A 6-bit value; the constructor raises RangeException
    // "ZelAttrIntrospectionFlags::value > 0x3f not allowed" above 63.
    class ZelAttrIntrospectionFlags {
    public:
        static constexpr std::uint32_t kMax = 0x3f;
        // The bits the runtime's introspection clients read:
        // an attribute a client reads and, where it has a mutator, writes
        // (not the runtime's bookkeeping: isNondestructing, fwkKey);
        static constexpr std::uint32_t kClientVisible = 0x02;
        // the entity's attribute-log interface (zelHasAttrLogInterface);
        static constexpr std::uint32_t kAttrLogInterface = 0x08;
        // a keyed collection, of values or of children;
        static constexpr std::uint32_t kCollection = 0x20;
        // the collection a client lists by default (its type's default collection).
        static constexpr std::uint32_t kDefaultCollection = 0x01;
        // (Initialised here rather than by a default member initializer, which some
        // compilers cannot use in the enclosing class's default arguments.)
        constexpr ZelAttrIntrospectionFlags() noexcept : value_(0) {}
        explicit ZelAttrIntrospectionFlags(std::uint32_t value);
        constexpr std::uint8_t value() const noexcept { return value_; }
        friend constexpr bool operator==(ZelAttrIntrospectionFlags a,
                                         ZelAttrIntrospectionFlags b) noexcept {
            return a.value_ == b.value_;
        }

    private:
        std::uint8_t value_;
    };

    ZelAttr(Name const& name, AttributeId id, ZelType const* containerType,
            ZelType const* valueType, ZelType const* keyType, AttrFlags flags,
            ZelAttrIntrospectionFlags introspection = {});
    ~ZelAttr() override;

    Name const& name() const noexcept { return name_; }
    AttributeId id() const noexcept { return id_; }
    ZelType const* containerType() const noexcept { return container_; }
    ZelType const* valueType() const noexcept { return valueType_.ptr(); }
    ZelType const* keyType() const noexcept { return keyType_.ptr(); }
    AttrFlags flags() const noexcept { return flags_; }
    ZelAttrIntrospectionFlags introspectionFlags() const noexcept { return introspection_; }
    ZelAttr const* keyAttr() const noexcept { return keyAttr_.ptr(); }
    ZelAttr const* secondAttr() const noexcept { return secondAttr_.ptr(); }

    void keyTypeIs(ZelType const* keyType) { keyType_ = keyType; }
    void introspectionFlagsIs(ZelAttrIntrospectionFlags flags) noexcept { introspection_ = flags; }

    // Of a collection: the element member its key is (empty: the key is separate
    // from the element, as in a map of values).
    Name const& keyMemberName() const noexcept { return keyMemberName_; }
    void keyMemberNameIs(Name const& name) { keyMemberName_ = name; }

    // Of an instantiating collection: the arguments with which the container
    // creates an element, as name / type-name pairs in order. A type name must
    // follow its argument's name (RangeException otherwise).
    std::vector<String8> const& elementConstructorArgNames() const noexcept {
        return elementArgNames_;
    }
    std::vector<String8> const& elementConstructorArgTypes() const noexcept {
        return elementArgTypes_;
    }
    void elementConstructorArgNameQEnq(String8 const& name);
    void elementConstructorArgTypeQEnq(String8 const& typeName);

    // Of an instantiating collection: true when the container names each new
    // element itself, with the text form of its key, rather than taking the
    // element's name as a constructor argument (GPIO pins are named by their id).
    bool elementNameFromKey() const noexcept { return elementNameFromKey_; }
    void elementNameFromKeyIs(bool flag) noexcept { elementNameFromKey_ = flag; }

    // The same attribute as derivedType sees it: a copy that keeps every property
    // (name, identifier, types, flags, key and element arguments) and has
    // derivedType as its container. derivedType must derive from this
    // attribute's container (RangeException).
    Ptr<ZelAttr> counterpart(ZelType const* derivedType) const;

    // As a scope: the attributes this one holds, by name. attrIs makes a new
    // attribute with this one's container, enters it under name (replacing an
    // entry of that name) and returns it; its key type, key member, element
    // arguments and introspection flags are set afterwards. Errors
    // (RangeException): an empty name, a null value type.
    Ptr<ZelAttr const> attr(Name const& name) const;
    Ptr<ZelAttr const> attrDel(Name const& name);
    Ptr<ZelAttr> attrIs(Name const& name, ZelType const* valueType, ZelAttr const* keyAttr,
                        ZelAttr const* secondAttr, AttrFlags flags, AttributeId id);
    std::size_t attrCount() const noexcept { return scope_.size(); }

private:
    friend class ZelType;
    Name name_;
    AttributeId id_;
    ZelType const* container_;
    Ptr<ZelType const> valueType_;
    Ptr<ZelType const> keyType_;
    AttrFlags flags_;
    ZelAttrIntrospectionFlags introspection_;
    Ptr<ZelAttr const> keyAttr_;
    Ptr<ZelAttr const> secondAttr_;
    Name keyMemberName_;
    std::vector<String8> elementArgNames_;
    std::vector<String8> elementArgTypes_;
    bool elementNameFromKey_ = false;
    std::map<Name, Ptr<ZelAttr const>> scope_;
};

// The flag words of each kind of attribute as the inventory model uses them.
namespace AttrFlagSet {
inline constexpr ZelAttr::AttrFlags constructorArgument{0x00220109u, 0x40000400u};
inline constexpr ZelAttr::AttrFlags scalar{0x00220143u, 0x01000400u};
inline constexpr ZelAttr::AttrFlags entityReference{0x08220143u, 0x01000400u};
// Value collections and value maps.
inline constexpr ZelAttr::AttrFlags valueCollection{0x01a20143u, 0x01000400u};
inline constexpr ZelAttr::AttrFlags instantiatingCollection{0x09a20143u, 0x11000400u};
// The internal attributes every entity type carries.
inline constexpr ZelAttr::AttrFlags isNondestructing{0x00002043u, 0x01000000u};
inline constexpr ZelAttr::AttrFlags hasAttrLogInterface{0x00022001u, 0x00000400u};
inline constexpr ZelAttr::AttrFlags fwkKey{0x00200001u, 0x00000400u};
// The state agent an entity offers for a message channel.
inline constexpr ZelAttr::AttrFlags attrLogSa{0x00002001u, 0x00000000u};
}  // namespace AttrFlagSet

// What an attribute is, for printing and for generic clients, told from its flags:
//   internal                  word 0 bit 8 clear (an attribute the runtime keeps:
//                             isNondestructing, fwkKey, zelHasAttrLogInterface)
//   constructor argument      word 1 bit 30
//   instantiating collection  a collection (word 0 bit 23 or 24) with word 1 bit 28
//   value collection          another collection whose key is a member of its
//                             values (a key member name is set)
//   value map                 another collection, keyed separately from its values
//   entity reference          word 0 bit 27 on a non-collection
//   scalar                    everything else
// The tests are made in that order.
enum class AttrKind : std::uint8_t {
    internal,
    constructorArgument,
    scalar,
    entityReference,
    valueCollection,
    valueMap,
    instantiatingCollection,
};

AttrKind attrKind(ZelAttr const& attr) noexcept;
// "internal", "constructor argument", "scalar", "entity reference",
// "value collection", "value map", "instantiating collection".
char const* attrKindName(AttrKind kind) noexcept;

}  // namespace Zel
