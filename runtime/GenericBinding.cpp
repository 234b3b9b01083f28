/*
 * Out-of-line helpers for the binding templates: one narrows an argument to a list or throws, the
 * others only throw.
 */
#include "runtime/GenericBinding.h"

namespace Zel {

GenericIf::List_ const& genericArgumentList(GenericIf const* value) {
    auto const* list = dynamic_cast<GenericIf::List_ const*>(value);
    // A null value also casts to null, so a missing list and an object of another type raise the
    // same error.
    if (!list)
        GenericIf::throwTypeException("Zel::GenericIf::List_");
    return *list;
}

void throwGenericOpNotSupported(char const* name, GenericIf::OpId op) {
    GenericIf::throwOpNotSupportedException(name, op, false);
}

void throwGenericBadIndex(char const* name) {
    GenericIf::throwBadIndexAttrException(name);
}

}  // namespace Zel
