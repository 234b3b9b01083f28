#include "runtime/inventory/Generic.h"

#include <cassert>
#include <span>
#include <type_traits>

#include "runtime/GenericValue.h"
#include "runtime/TypeTable.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"

namespace Inventory {

// One attribute a type declares: its getter and, for scalars and entity
// references, its setter. The entity passed in is always of the class that
// declares the attribute (the codec checked it).
struct GenericAttrBinding {
    Zel::AttributeId id;
    Zel::Ptr<Zel::GenericIf> (*get)(Zel::Entity const& entity, bool isConst);
    // Null: no mutator (constructor arguments).
    void (*set)(Zel::Entity& entity, Zel::GenericIf const* value, Zel::String8 const& name);
};

// One type: its type object, the binding of its base (null when the base is
// Zel::Entity), how to view an entity of it as its class, and its own attributes.
struct GenericBinding {
    Zel::TypeTable::TypeFn type;
    GenericBinding const* base;
    void const* (*view)(Zel::Entity const* entity);
    std::span<GenericAttrBinding const> attrs;
};

namespace {

template <class M>
struct Accessor;
template <class C, class R>
struct Accessor<R (C::*)() const> {
    using Class = C;
    using Value = std::remove_cvref_t<R>;
};
template <class C, class R>
struct Accessor<R (C::*)() const noexcept> : Accessor<R (C::*)() const> {};

template <class M>
struct Mutator;
template <class C, class A>
struct Mutator<void (C::*)(A)> {
    using Class = C;
    using Value = std::remove_cvref_t<A>;
};

template <class V>
struct EntityRef : std::false_type {};
template <class E>
struct EntityRef<Zel::Ptr<E>> : std::true_type {
    using Entity = E;
};

// A reference read from a generic argument: absent clears it; a generic object
// of another type is the type error (voidPtrIs), one without an instance too.
template <class E>
Zel::Ptr<E> entityArg(Zel::GenericIf const* g, Zel::String8 const& name) {
    if (!g)
        return nullptr;
    auto const* e = static_cast<E const*>(g->voidPtrIs(E::_fwkType()));
    if (!e)
        Zel::GenericIf::throwTypeException(name);
    return Zel::Ptr<E>(const_cast<E*>(e));
}

template <auto get>
Zel::Ptr<Zel::GenericIf> getAttr(Zel::Entity const& entity, bool isConst) {
    using A = Accessor<decltype(get)>;
    auto const& v = (static_cast<typename A::Class const&>(entity).*get)();
    if constexpr (EntityRef<typename A::Value>::value) {
        return Zel::ZelType::genericIf(v.ptr(), isConst);
    } else {
        return Zel::genericValue(v, isConst);
    }
}

template <auto set>
void setAttr(Zel::Entity& entity, Zel::GenericIf const* value, Zel::String8 const& name) {
    using M = Mutator<decltype(set)>;
    auto& target = static_cast<typename M::Class&>(entity);
    if constexpr (EntityRef<typename M::Value>::value) {
        (target.*set)(entityArg<typename EntityRef<typename M::Value>::Entity>(value, name));
    } else {
        (target.*set)(Zel::genericArg<typename M::Value>(value, name));
    }
}

// One table line: bound<&T::attr, &T::attrIs>(id), or bound<&T::attr>(id) for a
// constructor argument.
template <auto get, auto set = nullptr>
constexpr GenericAttrBinding bound(Zel::AttributeId id) {
    if constexpr (std::is_null_pointer_v<decltype(set)>) {
        return {id, &getAttr<get>, nullptr};
    } else {
        static_assert(std::is_same_v<typename Accessor<decltype(get)>::Value,
                                     typename Mutator<decltype(set)>::Value>,
                      "accessor and mutator disagree on the value type");
        return {id, &getAttr<get>, &setAttr<set>};
    }
}

template <class T>
void const* viewAs(Zel::Entity const* entity) {
    return static_cast<T const*>(entity);
}

using Smbus::Device;

constexpr GenericAttrBinding kComponentBaseAttrs[] = {
#define INVENTORY_BIND(attr, Attr, id) bound<&ComponentBase::attr, &ComponentBase::attr##Is>(id),
    INVENTORY_COMPONENT_BASE_STRINGS(INVENTORY_BIND)
#undef INVENTORY_BIND
        bound<&ComponentBase::requirement, &ComponentBase::requirementIs>(
            ComponentBase::kRequirementAttr),
    bound<&ComponentBase::uNum, &ComponentBase::uNumIs>(ComponentBase::kUNumAttr),
};

constexpr GenericAttrBinding kDeviceAttrs[] = {
    bound<&Device::deviceId>(Device::kDeviceIdAttr),
    bound<&Device::upstreamBus, &Device::upstreamBusIs>(Device::kUpstreamBusAttr),
    bound<&Device::addrSize, &Device::addrSizeIs>(Device::kAddrSizeAttr),
    bound<&Device::writeNoStopReadCurrent, &Device::writeNoStopReadCurrentIs>(
        Device::kWriteNoStopReadCurrentAttr),
    bound<&Device::writeDelay, &Device::writeDelayIs>(Device::kWriteDelayAttr),
    bound<&Device::readDelay, &Device::readDelayIs>(Device::kReadDelayAttr),
    bound<&Device::bug30005ExtraDelays, &Device::bug30005ExtraDelaysIs>(
        Device::kBug30005ExtraDelaysAttr),
    bound<&Device::busTimeout, &Device::busTimeoutIs>(Device::kBusTimeoutAttr),
};

constexpr GenericAttrBinding kGpioPinAttrs[] = {
    bound<&GpioPin::pinName>(GpioPin::kPinNameAttr),
    bound<&GpioPin::id>(GpioPin::kIdAttr),
    bound<&GpioPin::count>(GpioPin::kCountAttr),
    bound<&GpioPin::activeType>(GpioPin::kActiveTypeAttr),
    bound<&GpioPin::direction>(GpioPin::kDirectionAttr),
};

constexpr GenericAttrBinding kPciComponentAttrs[] = {
    bound<&PciComponent::bus, &PciComponent::busIs>(PciComponent::kBusAttr),
    bound<&PciComponent::device, &PciComponent::deviceIs>(PciComponent::kDeviceAttr),
    bound<&PciComponent::function, &PciComponent::functionIs>(PciComponent::kFunctionAttr),
};
constexpr GenericAttrBinding kPciDeviceAttrs[] = {
    bound<&PciDevice::vendorId, &PciDevice::vendorIdIs>(PciDevice::kVendorIdAttr),
};
constexpr GenericAttrBinding kPciBridgeAttrs[] = {
    bound<&PciBridge::secondaryBus, &PciBridge::secondaryBusIs>(PciBridge::kSecondaryBusAttr),
};
constexpr GenericAttrBinding kStandalonePciBridgeAttrs[] = {
    bound<&StandalonePciBridge::slotId>(StandalonePciBridge::kSlotIdAttr),
};

constexpr GenericBinding kComponentBase{&ComponentBase::_fwkType, nullptr, &viewAs<ComponentBase>,
                                        kComponentBaseAttrs};
constexpr GenericBinding kDevice{&Device::_fwkType, &kComponentBase, &viewAs<Device>, kDeviceAttrs};
constexpr GenericBinding kBus{&Smbus::Bus::_fwkType, nullptr, &viewAs<Smbus::Bus>, {}};
constexpr GenericBinding kGpioPin{&GpioPin::_fwkType, nullptr, &viewAs<GpioPin>, kGpioPinAttrs};
constexpr GenericBinding kPciComponent{&PciComponent::_fwkType, nullptr, &viewAs<PciComponent>,
                                       kPciComponentAttrs};
constexpr GenericBinding kPciDevice{&PciDevice::_fwkType, &kPciComponent, &viewAs<PciDevice>,
                                    kPciDeviceAttrs};
constexpr GenericBinding kPciBridge{&PciBridge::_fwkType, &kPciComponent, &viewAs<PciBridge>,
                                    kPciBridgeAttrs};
constexpr GenericBinding kStandalonePciBridge{&StandalonePciBridge::_fwkType, &kPciBridge,
                                              &viewAs<StandalonePciBridge>,
                                              kStandalonePciBridgeAttrs};

template <class T>
constexpr GenericBinding const* kBindingOf = nullptr;
template <>
constexpr GenericBinding const* kBindingOf<ComponentBase> = &kComponentBase;
template <>
constexpr GenericBinding const* kBindingOf<Device> = &kDevice;
template <>
constexpr GenericBinding const* kBindingOf<Smbus::Bus> = &kBus;
template <>
constexpr GenericBinding const* kBindingOf<GpioPin> = &kGpioPin;
template <>
constexpr GenericBinding const* kBindingOf<PciComponent> = &kPciComponent;
template <>
constexpr GenericBinding const* kBindingOf<PciDevice> = &kPciDevice;
template <>
constexpr GenericBinding const* kBindingOf<PciBridge> = &kPciBridge;
template <>
constexpr GenericBinding const* kBindingOf<StandalonePciBridge> = &kStandalonePciBridge;

// An object of another class, or null, gives a generic object without an
// instance (see the header).
template <class T>
Zel::Ptr<Zel::GenericIf> makeGenericIf([[maybe_unused]] Zel::ZelType const* type,
                                       Zel::PtrInterface* object, bool isConst) {
    static_assert(kBindingOf<T> != nullptr, "no generic binding for this class");
    assert(type == kBindingOf<T>->type() && "object codec attached to another type object");
    return Zel::Ptr<Zel::GenericIf>(
        new EntityGenericIf(*kBindingOf<T>, dynamic_cast<T*>(object), isConst));
}

GenericAttrBinding const* boundAttr(GenericBinding const& binding, Zel::AttributeId id) noexcept {
    for (auto const& a : binding.attrs) {
        if (a.id == id)
            return &a;
    }
    return nullptr;
}

}  // namespace

template <class T>
Zel::ObjectCodec const* genericObjectCodec() {
    static constexpr Zel::ObjectCodec codec{&makeGenericIf<T>};
    return &codec;
}

template Zel::ObjectCodec const* genericObjectCodec<ComponentBase>();
template Zel::ObjectCodec const* genericObjectCodec<Smbus::Device>();
template Zel::ObjectCodec const* genericObjectCodec<Smbus::Bus>();
template Zel::ObjectCodec const* genericObjectCodec<GpioPin>();
template Zel::ObjectCodec const* genericObjectCodec<PciComponent>();
template Zel::ObjectCodec const* genericObjectCodec<PciDevice>();
template Zel::ObjectCodec const* genericObjectCodec<PciBridge>();
template Zel::ObjectCodec const* genericObjectCodec<StandalonePciBridge>();

EntityGenericIf::EntityGenericIf(GenericBinding const& binding, Zel::Entity* entity, bool isConst)
    : GenericIfEntity(isConst), binding_(&binding), entity_(entity) {}

EntityGenericIf::~EntityGenericIf() = default;

Zel::ZelType const* EntityGenericIf::type() const {
    return binding_->type();
}

void const* EntityGenericIf::voidPtrIs(Zel::ZelType const* t) const {
    for (GenericBinding const* b = binding_; b; b = b->base) {
        if (t == b->type())
            return entity_ ? b->view(entity_.ptr()) : nullptr;
    }
    return GenericIfEntity::voidPtrIs(t);  // Zel::Entity, Zel::PtrInterface, or the type error
}

Zel::Ptr<Zel::GenericIf> EntityGenericIf::attributeOp(AttributeOp const& op,
                                                      Zel::Ptr<Zel::GenericIf const> const& index,
                                                      Zel::Ptr<Zel::GenericIf> const& value) {
    checkConst(op);
    GenericAttrBinding const* a = entity_ ? boundAttr(*binding_, op.attributeId) : nullptr;
    if (!a) {
        if (Zel::Ptr<Zel::GenericIf> base = baseGenericIf())
            return base->attributeOp(op, index, value);
        return GenericIfEntity::attributeOp(op, index, value);
    }
    Zel::Ptr<Zel::ZelAttr const> const attr = type()->attrById(op.attributeId);
    if (!attr) {
        Zel::throwInternalException("type " + type()->displayName() + " binds attribute " +
                                    Zel::valueToStrep(static_cast<std::uint64_t>(op.attributeId)) +
                                    " that it does not describe");
    }
    Zel::String8 const name(attr->name());
    if (index)
        throwBadIndexAttrException(name);
    Zel::AttrKind const kind = Zel::attrKind(*attr);
    if (op.opId == kGet)
        return a->get(*entity_, isConst());
    if (op.opId == kSet &&
        (kind == Zel::AttrKind::scalar || kind == Zel::AttrKind::entityReference)) {
        if (!a->set)
            Zel::throwInternalException("attribute " + name + " has no mutator bound");
        a->set(*entity_, value.ptr(), name);
        return nullptr;
    }
    throwOpNotSupportedException(name, op.opId, false);
}

Zel::Ptr<Zel::GenericIf> EntityGenericIf::clone() const {
    return Zel::Ptr<Zel::GenericIf>(new EntityGenericIf(*binding_, entity_.ptr(), isConst()));
}

Zel::Ptr<Zel::GenericIf> EntityGenericIf::baseGenericIf() const {
    if (!binding_->base)
        return nullptr;
    return GenericIfEntity::baseGenericIf();
}

}  // namespace Inventory
