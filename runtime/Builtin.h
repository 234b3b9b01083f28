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
//
// Zel::TypeOf<T>::get() is the type object of a C++ type wherever a layer
// needs it from the type alone (attribute rows, generic values): the built-ins
// here, any class with a static _fwkType(), and what a layer specialises for
// types that cannot have one (enumerations).
#pragma once

#include <type_traits>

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

template <class T, class Enable = void>
struct TypeOf;

template <class T>
struct TypeOf<T, std::void_t<decltype(T::_fwkType())>> {
    static ZelType const* get() { return T::_fwkType(); }
};
template <>
struct TypeOf<unsigned char> {
    static ZelType const* get() { return Builtin<unsigned char>::_fwkType(); }
};
template <>
struct TypeOf<unsigned short> {
    static ZelType const* get() { return Builtin<unsigned short>::_fwkType(); }
};
template <>
struct TypeOf<unsigned int> {
    static ZelType const* get() { return Builtin<unsigned int>::_fwkType(); }
};
template <>
struct TypeOf<bool> {
    static ZelType const* get() { return Builtin<bool>::_fwkType(); }
};
template <>
struct TypeOf<String8> {
    static ZelType const* get() { return Builtin<String8>::_fwkType(); }
};

}  // namespace Zel
