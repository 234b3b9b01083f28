/*
 * Builds the error that readdCheck raises when a constructor parameter differs; it is no template
 * itself, since both values arrive as text, and it ends only by throwing.
 */
#include "model/Collection.h"

namespace Inventory::zel {

void throwReinstantiating(Zel::Name const& name, char const* param, Zel::String8 const& given,
                          Zel::String8 const& stored) {
    Zel::throwNameInUseException("Reinstantiating the entity with name " + Zel::valueToStrep(name) +
                                 " where constructor parameter attribute " + param +
                                 " has a different value of " + given +
                                 " than the current value of " + stored + " not allowed");
}

}  // namespace Inventory::zel
