// The notified attributes of each entity type: what its generic object relays
// to its clients, by identifier.
//
// OVERVIEW
//   A type's notified attributes are its attribute list with what it inherits
//   (model/Attributes.h): every value that changes (isNondestructing, scalars,
//   strings, references) and every keyed collection. Constructor arguments
//   (slotId, window, bar) and the other internal attributes are never
//   notified. The order of a full notification is that of the list, scalars
//   and references first, then the keyed collections. The expansions:
//
//     generic/NotifiedCallbacks.h   the generic object's callbacks
//                                   (onManaged(), onPin(key), ...)
//   and, in generic/Adapter.h and Adapter.cpp, the adapters' overrides, the
//   callbacks' bodies and the delivery table.
#pragma once

#include "model/Attributes.h"

// The notified list of the type whose attribute lists have the stem LIST
// (model/Types.def): its list with what it inherits.
#define INVENTORY_NOTIFIED(LIST) INVENTORY_ALL_ATTRS(LIST)
