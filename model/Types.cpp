// The type objects' operations and the entities' members that the layers above
// the model serve, each through the hook its layer fills (model/Types.h):
// the model calls no code of registration/, generic/ or replication/.
#include "model/Types.h"

#include "runtime/Exception.h"
#include "runtime/Generic.h"
#include "runtime/attrlog/StreamAdapter.h"

namespace Inventory::zel {

// While this is false, typeObject ignores a slot that is already filled and goes through the
// request hook on each call.
bool registrationDone = false;

namespace {

// Being noreturn, it lets typeObject go straight on to h.request() after its null test. The type
// argument is the class name as the macro below spells it.
[[noreturn, gnu::cold]] void throwNotLinked(char const* type, char const* layer) {
    Zel::throwInternalException(Zel::String8(type) + ": the module's " + layer + " is not linked");
}

// The type object of T: its slot once registered, else its request.
template <class T>
typename T::_Type* typeObject(char const* name) {
    LayerHooks<T> const& h = layerHooks<T>;
    // Both conditions count: a filled slot is not handed out before registration is done, and a
    // type whose slot is still null afterwards falls through to its request.
    if (h.slot && registrationDone)
        return h.slot;
    if (!h.request)
        throwNotLinked(name, "registration");
    return h.request();
}

}  // namespace

// The hook is read at each call, so one filled later takes effect at the next call. The fallback
// names Zel::ZelType explicitly because a plain genericIf would pick this same overload and
// recurse without end.
template <class T>
Zel::Ptr<Zel::GenericIf> EntityType<T>::genericIf(Zel::String8 const& text, bool isConst) const {
    auto const hook = layerHooks<T>.genericIfOfText;
    return hook ? hook(text, isConst) : Zel::ZelType::genericIf(text, isConst);
}

template <class T>
Zel::Ptr<Zel::GenericIf> EntityType<T>::genericIf_(Zel::PtrInterface* object, bool isConst) const {
    auto const hook = layerHooks<T>.genericIfOf;
    return hook ? hook(object, isConst) : Zel::ZelType::genericIf_(object, isConst);
}

template <class T>
Zel::Ptr<Zel::GenericIf> EntityType<T>::genericIf(Zel::GenericIf const* arguments,
                                                  bool isConst) const {
    auto const hook = layerHooks<T>.genericIfOfList;
    return hook ? hook(arguments, isConst) : Zel::ZelType::genericIf(arguments, isConst);
}

// Only the branch chosen for T is instantiated, so factoryOf<T> is needed for directories alone.
// That branch ignores dir; other types pass it on to the base.
template <class T>
Zel::Ptr<Zel::Entity> EntityType<T>::newEntity(Zel::Name const& name, Zel::Dir* dir) const {
    if constexpr (isDirectory<T>)
        return factoryOf<T>(name);
    else
        return Zel::ZelType::newEntity(name, dir);
}

template <class T>
Zel::Ptr<Zel::Entity> EntityType<T>::newEntity(Zel::Ptr<Zel::NboAttrLog::In> const& input,
                                               Zel::PtrInterface::NotifieeConst::Zel_BitSet flags,
                                               std::uint32_t number,
                                               Zel::PtrInterface* entry) const {
    // The hook receives only the dereferenced input; flags, number and entry matter solely to the
    // base version.
    auto const hook = layerHooks<T>.entityIs;
    if (!hook)
        return Zel::ZelType::newEntity(input, flags, number, entry);
    // Tested before the dereference below, and only when a hook exists: without one, a null input
    // goes to the base unchanged.
    if (!input)
        Zel::throwNullValidPtr();
    return hook(*input);
}

template <class T>
Zel::Ptr<Zel::Entity::ZelNboAttrLogSa> EntityType<T>::childAttrLogIs(
    Zel::ZelAttr const* attr, Zel::Entity* child, Zel::Ptr<Zel::NboAttrLog::Out> const& out) const {
    Zel::Ptr<Zel::Entity::ZelNboAttrLogSa> agent;
    // The hook reports through its result whether it took the child. On false, or with no hook,
    // the base decides and whatever is in agent is dropped.
    if (auto const hook = layerHooks<T>.childAgentIs; hook && hook(attr, child, out, agent))
        return agent;
    return Zel::ZelType::childAttrLogIs(attr, child, out);
}

}  // namespace Inventory::zel

// The value type's generic objects.
Zel::Ptr<Zel::GenericIf> Inventory::NonTransparentCommand::_Type::genericIf(void const* value,
                                                                            bool isConst) const {
    // This value type has no EntityType instantiation here, so its three overloads repeat the
    // hook-or-base choice by hand, each with its own hook.
    auto const hook = zel::layerHooks<NonTransparentCommand>.genericIfOfValue;
    return hook ? hook(value, isConst) : ZelType::genericIf(value, isConst);
}
Zel::Ptr<Zel::GenericIf> Inventory::NonTransparentCommand::_Type::genericIf(
    Zel::GenericIf const* arguments, bool isConst) const {
    auto const hook = zel::layerHooks<NonTransparentCommand>.genericIfOfList;
    return hook ? hook(arguments, isConst) : ZelType::genericIf(arguments, isConst);
}
Zel::Ptr<Zel::GenericIf> Inventory::NonTransparentCommand::_Type::genericIf(
    Zel::String8 const& text, bool isConst) const {
    auto const hook = zel::layerHooks<NonTransparentCommand>.genericIfOfText;
    return hook ? hook(text, isConst) : ZelType::genericIf(text, isConst);
}

// Expanded once per INVENTORY_TYPE entry of Types.def. It must stay in this source file, since
// typeObject sits in an unnamed namespace and cannot be named from another one.
#define INVENTORY_TYPE(Class, Name, slot, LIST)             \
    Class::_Type* Class::_fwkType() {                       \
        return ::Inventory::zel::typeObject<Class>(#Class); \
    }
#include "model/Types.def"

// The explicit instantiation must follow the member definitions above: they exist only in this
// file, and it emits just those already defined. Unlike the hooks with a base fallback, an empty
// agentIs throws, naming the replication layer.
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory)             \
    template class Inventory::zel::EntityType<Class>;                             \
    Zel::ZelType const* Class::fwkType() const {                                  \
        return _fwkType();                                                        \
    }                                                                             \
    bool Class::zelHasAttrLogInterface() const {                                  \
        return true;                                                              \
    }                                                                             \
    Zel::ValidPtr<Zel::Entity::ZelNboAttrLogSa> Class::zelNboAttrLogSaIs(         \
        Zel::PtrInterface::NotifieeConst::Zel_BitSet flags, std::uint32_t number, \
        Zel::Ptr<Zel::NboAttrLog::Out> const& out, Zel::PtrInterface* entry) {    \
        auto const hook = ::Inventory::zel::layerHooks<Class>.agentIs;            \
        if (!hook)                                                                \
            ::Inventory::zel::throwNotLinked(#Class, "replication");              \
        return hook(this, flags, number, out, entry);                             \
    }
#include "model/Types.def"
