// The notified attributes of each entity type: what its generic object relays
// to its clients, by identifier.
//
// OVERVIEW
//   One list per type, in the order of a full notification: the scalars and
//   references first, then the keyed collections. Constructor arguments
//   (slotId, window, bar) are never notified and are not listed. Each list is
//   an X-macro expanded in the few places that need it (the generic objects'
//   callbacks, the adapters' overrides, the delivery table):
//
//     SCALAR(T, Attr, id)       the callback on<Attr>() of T's observer
//     KEYED(T, Attr, id, Key)   the callbacks on<Attr>(Key) and on<Attr>() of a
//                               keyed collection, whose pending key and count
//                               are T::NotifieeConst::zel<Attr>PendingKey and
//                               zel<Attr>PendingCount
//
//   The switch's list begins with what it inherits from the component and the
//   SMBus device (identifiers 6, 258 to 268, 387 to 393).
#pragma once

#include <cstdint>
#include <type_traits>

#include "runtime/String.h"

#define INVENTORY_PCIE_SWITCH_NOTIFIED(SCALAR, KEYED, T) \
    SCALAR(T, IsNondestructing, 6)                       \
    SCALAR(T, Description, 258)                          \
    SCALAR(T, ModelName, 259)                            \
    SCALAR(T, VendorType, 260)                           \
    SCALAR(T, HardwareRev, 261)                          \
    SCALAR(T, FirmwareRev, 262)                          \
    SCALAR(T, SerialNum, 263)                            \
    SCALAR(T, MfgName, 264)                              \
    SCALAR(T, MfgDate, 265)                              \
    SCALAR(T, Api, 266)                                  \
    SCALAR(T, Requirement, 267)                          \
    SCALAR(T, UNum, 268)                                 \
    SCALAR(T, UpstreamBus, 387)                          \
    SCALAR(T, AddrSize, 388)                             \
    SCALAR(T, WriteNoStopReadCurrent, 389)               \
    SCALAR(T, WriteDelay, 390)                           \
    SCALAR(T, ReadDelay, 391)                            \
    SCALAR(T, Bug30005ExtraDelays, 392)                  \
    SCALAR(T, BusTimeout, 393)                           \
    SCALAR(T, Managed, 516)                              \
    SCALAR(T, BiosConfig, 517)                           \
    SCALAR(T, UpstreamBridge, 518)                       \
    SCALAR(T, SlotKind, 520)                             \
    KEYED(T, Pin, 514, Inventory::GpioPinId)             \
    KEYED(T, Bridge, 515, Zel::Name)                     \
    KEYED(T, NonTransparentDevice, 521, Zel::Name)       \
    KEYED(T, UnusedPort, 522, std::uint8_t)

#define INVENTORY_NON_TRANSPARENT_DEVICE_NOTIFIED(SCALAR, KEYED, T) \
    SCALAR(T, IsNondestructing, 6)                                  \
    SCALAR(T, PciComponent, 260)                                    \
    SCALAR(T, PciDevice, 261)                                       \
    SCALAR(T, Type, 263)                                            \
    KEYED(T, CommandSequence, 262, std::uint32_t)

#define INVENTORY_PCIE_SWITCH_DIR_NOTIFIED(SCALAR, KEYED, T) \
    SCALAR(T, IsNondestructing, 6)                           \
    KEYED(T, PcieSwitch, 258, Zel::Name)

#define INVENTORY_STANDALONE_PCI_BRIDGE_DIR_NOTIFIED(SCALAR, KEYED, T) \
    SCALAR(T, IsNondestructing, 6)                                     \
    KEYED(T, StandalonePciBridge, 258, Zel::Name)

// The declarations of a generic object's callbacks, one per notified attribute.
#define INVENTORY_GENERIC_SCALAR_CALLBACK(T, Attr, id) void on##Attr();
#define INVENTORY_GENERIC_KEYED_CALLBACK(T, Attr, id, Key) \
    void on##Attr(::Inventory::zel::NotifiedKey<Key> key);

namespace Inventory::zel {

// How the typed observers take a key: names by const reference, the rest by value.
template <class K>
using NotifiedKey = std::conditional_t<std::is_same_v<K, Zel::Name>, Zel::Name const&, K>;

}  // namespace Inventory::zel
