// Module load, type objects and the attribute catalogue.
//
// The catalogue is data: each type's rows are its attribute list
// (model/Attributes.h) expanded by the runtime's type tables
// (runtime/TypeTableRows.h), and the runtime's describer (runtime/TypeTable.h)
// makes the registry calls, through the introspection reactor.
#include <array>
#include <string>
#include <type_traits>

#include "model/Types.h"
#include "runtime/Builtin.h"
#include "runtime/Introspection.h"
#include "runtime/TypeTable.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"

namespace Inventory {

namespace {

using Zel::TypeOf;
using Zel::ZelAttr;
using Zel::ZelType;
using Zel::TypeTable::Attr;
using Zel::TypeTable::Kind;
using Zel::TypeTable::Row;
using Zel::TypeTable::TypeFn;

// ---- the catalogue: each type's own rows, `{LIST Attr{}}` (Zel::listRows)

template <class T>
struct CatalogueOf;
#include "runtime/TypeTableRows.h"
#define INVENTORY_TYPE(Class, Name, slot, LIST)                        \
    template <>                                                        \
    struct CatalogueOf<Class> {                                        \
        static constexpr Attr rows[] = {INVENTORY_ATTRS(LIST) Attr{}}; \
    };
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

// A module type: its type object, and how it is described (the row's naming
// fields are the load's, which enters the type objects into the tree).
struct ModuleType {
    TypeFn type;
    Row row;
};

template <class T>
constexpr Row moduleRow(TypeFn base, Kind kind) {
    return {nullptr, nullptr, nullptr, base, sizeof(T), kind, Zel::listRows(CatalogueOf<T>::rows),
            true};
}

// In registration order.
constexpr ModuleType kTypes[] = {
#define INVENTORY_VALUE_TYPE(Class, Name, slot, LIST) \
    {&TypeOf<Class>::get, moduleRow<Class>(nullptr, Kind::value)},
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    {&TypeOf<Class>::get, moduleRow<Class>(&Base::_fwkType, Kind::entity)},
#include "model/Types.def"
};

// ---- type objects

// A request for a type object, the model's hook (zel::LayerHooks). Until the
// registration has run, every request tries it again, so that a reactor that
// becomes ready after the load still gets the module's types described;
// afterwards the model answers from the slot.
template <class T, class Base>
typename T::_Type* makeType() {
    typename T::_Type*& slot = zel::layerHooks<T>.slot;
    if (slot && zel::registrationDone)
        return slot;
    zelInitInvPcieSwitch();  // on its first run this fills the slot
    if (slot)
        return slot;
    slot = new typename T::_Type();
    slot->isNondestructingIs(true);
    if constexpr (!std::is_void_v<Base>)
        Base::_fwkType()->derivedTypeQEnq(slot);
    return slot;
}

// Before every other initializer of the module: the model's requests for type
// objects come here.
[[gnu::constructor(101)]] void registrationHooksIs() {
#define INVENTORY_VALUE_TYPE(Class, Name, slot, LIST) \
    zel::layerHooks<Class>.request = &makeType<Class, void>;
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    zel::layerHooks<Class>.request = &makeType<Class, Base>;
#include "model/Types.def"
}

// ---- cached descriptors: the entity types' own lists again (model/Types.h)

template <class T>
struct CachedNames;
#define ZEL_ATTR(name, Name, id) #name,
#define ZEL_ATTR_ATTRLOG_INTERFACE(name, Name, id) "zelNboAttrLogSaForMsgChannel", #name,
#include "runtime/AttrListBegin.h"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory)           \
    template <>                                                                 \
    struct CachedNames<Class> {                                                 \
        static constexpr char const* names[] = {INVENTORY_ATTRS(LIST) nullptr}; \
    };
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

constexpr std::size_t kCachedCount = 0
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    +std::size(CachedNames<Class>::names) - 1
#include "model/Types.def"
    ;

std::array<zel::CachedAttr, kCachedCount> cached{};
std::size_t cachedCount = 0;

template <class T>
void cacheAttrs() {
    Zel::ZelType const* const type = T::_fwkType();
    for (char const* const* n = CachedNames<T>::names; *n; ++n)
        cached[cachedCount++] = {type, *n, type->attr(*n).ptr()};
}

}  // namespace

void zelInitInvPcieSwitch() {
    if (zel::registrationDone)
        return;
    Zel::Ptr<Zel::IntrospectionReactor> reactor = Zel::IntrospectionReactor::global();
    if (!reactor->isReady())
        return;  // a later request tries again
    zel::registrationDone = true;
    // Every type object of the module, then the bases they stand on (which
    // the module's own requests have made already).
#define INVENTORY_TYPE(Class, Name, slot, LIST) TypeOf<Class>::get();
#include "model/Types.def"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) Base::_fwkType();
#include "model/Types.def"
    reactor->handleNameSpace("Inventory");
    for (ModuleType const& m : kTypes) {
        // The registry fills type objects that the module owns; they are never
        // const to their creator.
        Zel::TypeTable::describe(const_cast<ZelType*>(m.type()), m.row, reactor.ptr());
    }
    reactor->handleScopeExit();
}

NonTransparentCommand::_Type::_Type() : ZelType("NonTransparentCommand", nullptr, nullptr, {}) {}
NonTransparentCommand::_Type::~_Type() = default;

}  // namespace Inventory

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory)                  \
    Class::_Type::_Type()                                                              \
        : ::Inventory::zel::EntityType<Class>(#Name, nullptr, Base::_fwkType(), {}) {} \
    Class::_Type::~_Type() = default;
#include "model/Types.def"

namespace Inventory {

std::span<zel::CachedAttr const> zel::cachedAttrs() noexcept {
    return std::span<CachedAttr const>(cached.data(), cachedCount);
}

Zel::ZelAttr const* zel::cachedAttr(Zel::ZelType const* type, std::string_view name) noexcept {
    for (CachedAttr const& c : cachedAttrs()) {
        if (c.type == type && name == c.name)
            return c.attr;
    }
    return nullptr;
}

namespace {

// The module's load initializer: names the types (which runs the registration
// when the reactor is ready), then caches the descriptors.
__attribute__((constructor)) void loadInvPcieSwitch() {
#define INVENTORY_TYPE(Class, Name, slot, LIST) ZelType::typeNodeIs(Class::_fwkType(), #Class);
#include "model/Types.def"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) cacheAttrs<Class>();
#include "model/Types.def"
    zelInitInvPcieSwitch();
}

// The full names of the module's types, last row first, each followed by a
// NUL: the contents of the section below.
constexpr char const* kTypeNames[] = {
#define INVENTORY_TYPE(Class, Name, slot, LIST) #Class,
#include "model/Types.def"
};

constexpr std::size_t typeNamesSize() {
    std::size_t n = 0;
    for (char const* name : kTypeNames)
        n += std::char_traits<char>::length(name) + 1;
    return n;
}

constexpr std::array<char, typeNamesSize()> typeNamesSection() {
    std::array<char, typeNamesSize()> out{};
    std::size_t at = 0;
    for (std::size_t i = std::size(kTypeNames); i-- > 0;) {
        for (char const* c = kTypeNames[i]; *c; ++c)
            out[at++] = *c;
        out[at++] = '\0';
    }
    return out;
}

}  // namespace

}  // namespace Inventory

// The full names of the module's types, for the runtime's module loader:
// NUL-terminated strings in a writable section of their own.
__attribute__((section(".zel.type"), used)) std::array<char, Inventory::typeNamesSize()>
    zelInvPcieSwitchTypeNames = Inventory::typeNamesSection();
