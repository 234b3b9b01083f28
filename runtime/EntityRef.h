// Text form of entity references, and the roots they are resolved from.
//
// A reference is written as its entity's uriPath ("/dir/sw%201"), or None for no
// entity. Reading one resolves the first component among the mounted roots and
// every further component through Zel::Entity::zelChild. Mount the top entities
// of an inventory with Zel::rootIs to make their trees reachable by text.
//
//   Zel::rootIs(dir);
//   auto sw = Zel::strepToValue<Zel::Ptr<Inventory::PcieSwitch>>("/dir/sw1");
//
// A path that names no entity, or an entity of another class than asked for, is a
// Zel::RangeException.
//
// Threads: the root table is process-wide and not thread-safe.
#pragma once

#include <type_traits>

#include "runtime/Entity.h"
#include "runtime/Text.h"

namespace Zel {

// Mounts entity as a root under its name (replacing a root of that name), and
// holds a counted reference to it until rootDel.
void rootIs(Ptr<Entity> const& entity);
void rootDel(Name const& name);
Ptr<Entity> root(Name const& name);

String8 valueToStrepOfRawPtr(Entity const* entity);

// Reads a reference: None gives null.
Ptr<Entity> sequenceToValueOfPtr(TextIt& begin, TextIt end);

template <class T>
struct ValueParser<Ptr<T>, std::enable_if_t<std::is_base_of_v<Entity, T>>> {
    static Ptr<T> read(TextIt& begin, TextIt end) {
        TextIt const start = begin;
        Ptr<Entity> e = sequenceToValueOfPtr(begin, end);
        if (!e)
            return nullptr;
        Ptr<T> t = dynamicPtrCast<T>(e);
        if (!t)
            cannotConvert(start, begin, T::zelTypeName());
        return t;
    }
};

}  // namespace Zel
