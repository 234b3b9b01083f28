// Type objects of the built-in values.
//
//   Zel::Builtin<unsigned char>::_fwkType()   "U8"
//   Zel::Builtin<unsigned short>::_fwkType()  "U16"
//   Zel::Builtin<unsigned int>::_fwkType()    "U32"
//   Zel::Builtin<bool>::_fwkType()            "bool"
//   Zel::Builtin<Zel::String8>::_fwkType()    "Zel::String" (short name "String")
//   Zel::Builtin<Zel::Name>::_fwkType()       "Zel::Name", also Zel::Name::_fwkType()
//
// Each is a value type (type flag word 0 bit 0) of the size of its C++ type, with
// no attributes. It is created on its first request, entered into the tree of
// type names under the full name above, marked nondestructing and kept in a
// static slot until the process ends: every call returns the same object.
//
// Threads: the first request of each is safe from any thread (the slot is a
// function-local static); the type object is only read afterwards.
#pragma once

#include "runtime/String.h"
#include "runtime/Type.h"

namespace Zel {

template <class T>
class Builtin final : public ZelType {
public:
    static ZelType const* _fwkType();

private:
    Builtin();
};

extern template class Builtin<unsigned char>;
extern template class Builtin<unsigned short>;
extern template class Builtin<unsigned int>;
extern template class Builtin<bool>;
extern template class Builtin<String8>;
extern template class Builtin<Name>;

}  // namespace Zel
