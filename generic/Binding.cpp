#include "generic/Binding.h"

namespace Inventory::zel {

Zel::GenericIf::List_ const& genericArgumentList(Zel::GenericIf const* value) {
    auto const* list = dynamic_cast<Zel::GenericIf::List_ const*>(value);
    if (!list)
        Zel::GenericIf::throwTypeException("Zel::GenericIf::List_");
    return *list;
}

void throwGenericOpNotSupported(char const* name, Zel::GenericIf::OpId op) {
    Zel::GenericIf::throwOpNotSupportedException(name, op, false);
}

}  // namespace Inventory::zel
