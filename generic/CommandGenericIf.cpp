/*
 * Gives a register command a generic face by holding a copy of it and answering operations by
 * attribute identifier. An operation passes the const check first, then goes to the whole-command
 * cases for attribute 0, to a table row for a field, or to the runtime's base for the rest.
 * Clones, lists, text and raw values all end in GenericIf_Is, so each holder made here starts with
 * notification on.
 */
#include "generic/CommandGenericIf.h"

#include "generic/Binding.h"
#include "model/Types.h"

namespace Inventory {

namespace {

using Command = NonTransparentCommand;
using Zel::GenericIf;

// The fields, by their attribute identifiers; also the list constructor's
// arguments, in this order.
using Object = Command;
constexpr zel::GenericRow<Command> kCommandFields[] = {
#include "runtime/GenericRows.h"
    INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS
#include "runtime/AttrListEnd.h"
};
// Expanded from the same list as the rows, but constructor arguments alone add a name. The order
// must match the tuple in fromList, which is read by position.
constexpr char const* kCommandFieldNames[] = {
#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) #name,
#include "runtime/AttrListBegin.h"
    INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS
#include "runtime/AttrListEnd.h"
};

constexpr Command kZero{};

}  // namespace

Zel::Ptr<NonTransparentCommand::GenericIf_> NonTransparentCommand::GenericIf_Is(
    NonTransparentCommand const& command, bool isConst) {
    Zel::Ptr<GenericIf_> g(new GenericIf_(command, isConst));
    g->hasNotificationActiveIs(true);
    return g;
}

NonTransparentCommand::GenericIf_::~GenericIf_() = default;

Zel::ZelType const* NonTransparentCommand::GenericIf_::type() const {
    return NonTransparentCommand::_fwkType();
}

void const* NonTransparentCommand::GenericIf_::voidPtrIs(Zel::ZelType const* t) const {
    // Types are compared by address. The pointer returned leads into this holder, so it is valid
    // only while the holder lives.
    if (t != type())
        throwTypeException(type()->name());
    return &command_;
}

Zel::Ptr<GenericIf> NonTransparentCommand::GenericIf_::attributeOp(
    AttributeOp const& op, Zel::Ptr<GenericIf const> const& index,
    Zel::Ptr<GenericIf> const& value) {
    checkConst(op);
    // An unlisted code on attribute 0 leaves the switch and reaches the base call at the end, as
    // does an identifier without a row.
    if (op.attributeId == 0) {
        switch (op.opId) {
            case kEqual:
            case kNotEqual: {
                // The operand is read before the two codes part, so a missing one fails both. For
                // two commands {1, 16, 255, 5}, kEqual gives true and kNotEqual false.
                bool const equal = command_ == Zel::genericArg<Command>(index.ptr(), "zelOpArg");
                return Zel::genericValue(op.opId == kEqual ? equal : !equal, isConst());
            }
            case kIsDefault: return Zel::genericValue(command_ == kZero, isConst());
            default: break;
        }
    } else if (auto const* field = zel::genericRow<Command>(kCommandFields, op.attributeId)) {
        return field->kind.op(command_, *field, {op.opId, isConst()}, index.ptr(), value.ptr());
    }
    return GenericIf::attributeOp(op, index, value);
}

Zel::String8 NonTransparentCommand::GenericIf_::strRep() const {
    return valueToStrep(command_);
}

Zel::Ptr<GenericIf> NonTransparentCommand::GenericIf_::clone() const {
    return GenericIf_Is(command_, isConst());
}

Zel::Ptr<GenericIf> NonTransparentCommand::GenericIf_::genericIfListConstructor(
    Zel::Ptr<GenericIf const> const& list) {
    return fromList(list.ptr());
}

Zel::Ptr<GenericIf> NonTransparentCommand::GenericIf_::fromList(GenericIf const* list) {
    auto const& arguments = zel::genericArgumentList(list);
    // Must precede the argument reading, which would report the first element as missing.
    if (arguments.items().empty())
        return GenericIf_Is(kZero, false);
    using Fields = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
    auto const fields =
        zel::genericListArgs(std::type_identity<Fields>{}, arguments, kCommandFieldNames,
                             NonTransparentCommand::_fwkType()->name().c_str());
    // Elements land by position: the list 1, 16, 255, 5 gives id 1, address 16, regValue 255,
    // delay 5.
    return GenericIf_Is(std::make_from_tuple<Command>(fields), false);
}

// ---- the command's type object

// ---- the type object's generic objects (model/Types.h: zel::LayerHooks)

namespace {

// Priority 101 runs this ahead of ordinary static initialisers in the same binary, so they can
// already use the hooks.
[[gnu::constructor(101)]] void commandGenericHooksIs() {
    auto& hooks = zel::layerHooks<NonTransparentCommand>;
    hooks.genericIfOfValue = [](void const* value, bool isConst) -> Zel::Ptr<GenericIf> {
        return NonTransparentCommand::GenericIf_Is(
            value ? *static_cast<Command const*>(value) : kZero, isConst);
    };
    // The const flag is ignored: a holder built from a list is modifiable.
    hooks.genericIfOfList = [](GenericIf const* arguments, bool) -> Zel::Ptr<GenericIf> {
        return NonTransparentCommand::GenericIf_::fromList(arguments);
    };
    hooks.genericIfOfText = [](Zel::String8 const& text, bool isConst) -> Zel::Ptr<Zel::GenericIf> {
        return NonTransparentCommand::GenericIf_Is(Zel::strepToValue<Command>(text), isConst);
    };
}

}  // namespace

}  // namespace Inventory
