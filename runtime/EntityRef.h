// Text form of entity references, and the roots they are resolved from.
//
// A reference is written as its entity's uriPath, or None for no entity. The path
// is the names from a root down to the entity, each percent-encoded; under an
// entity whose type has several child collections (instantiating collections in
// the type registry) the child's name is preceded by the collection's name, since
// children of different collections may share a name (a switch's pin 7 is named
// "7", and so may be a bridge):
//
//   /dir/sw%201                 a switch of a directory (one child collection)
//   /dir/sw%201/pin/7           pin 7 of that switch
//   /dir/sw%201/bridge/7        its bridge "7"
//
// Reading one resolves the first component among the mounted roots and every
// further component through Zel::Entity::zelChild. Under an entity with several
// child collections a component that names one of them, with a component after
// it, is that collection and the child's name; any other component is a child's
// name alone, accepted when exactly one collection has a child of that name (an
// ambiguous name is an error). So every path written reads back to its entity.
// Mount the top entities of an inventory with Zel::rootIs to make their trees
// reachable by text.
//
//   Zel::rootIs(dir);
//   auto sw = Zel::strepToValue<Zel::Ptr<Inventory::PcieSwitch>>("/dir/sw1");
//
// A path that names no entity, names one ambiguously, or names an entity of
// another class than asked for, is a Zel::RangeException.
//
// Threads: the root table is process-wide and not thread-safe.
#pragma once

#include <type_traits>

#include "runtime/Entity.h"
#include "runtime/Text.h"

namespace Zel {

class ZelAttr;

// Mounts entity as a root under its name (replacing a root of that name), and
// holds a counted reference to it until rootDel.
void rootIs(Ptr<Entity> const& entity);
void rootDel(Name const& name);
Ptr<Entity> root(Name const& name);

String8 valueToStrepOfRawPtr(Entity const* entity);

// A name as one component of a path: every byte but letters, digits and
// "-_.~" percent-encoded.
std::string uriComponent(std::string const& name);

// The collection a child's path names under parent: parent's child collection
// `collection` when parent's type has several, null when it has at most one (the
// child's name alone is then its path component).
ZelAttr const* pathCollection(Entity const& parent, AttributeId collection);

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
