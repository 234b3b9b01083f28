// The generic object of a register command: Inventory::NonTransparentCommand::GenericIf_.
//
// OVERVIEW
//   A holder with a copy of one command and a const flag. It is what a generic
//   read of a command gives (commandSequence of a non-transparent device), and
//   what the command's type object makes from a pointer, a text form or an
//   argument list:
//
//     auto g = Inventory::NonTransparentCommand::GenericIf_Is({1, 0x10, 0xff, 5}, false);
//     g->attributeOp({4, Zel::GenericIf::kGet}, nullptr, nullptr);        // U32 0xff
//     g->attributeOp({0, GenericIf_::kEqual}, other, nullptr);            // bool
//     auto c = Zel::genericArg<Inventory::NonTransparentCommand>(g.ptr(), "command");
//
// OPERATIONS (attributeOp), after the const check that every modifying code
// (128 to 255) of a const holder fails first:
//   attribute 0, the command as a whole:
//     256 equal, 257 notEqual  the operand is the index, read as a command
//                              (absent: the type error "zelOpArg"); a generic bool
//     262 isDefault            whether all four fields are zero; a generic bool
//     any other code           the runtime's base operation
//   2 id, 3 address, 4 regValue, 5 delay: get only, no index; a generic U32
//   any other attribute: the runtime's base operation
//
// The holder observes nothing and nothing notifies it: its notifiee state is the
// runtime's, unused. attributeId is the runtime's lookup on the command type's
// attribute scope.
//
// Threads: not thread-safe; a holder is a value that one thread uses.
#pragma once

#include "model/NonTransparentCommand.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"

namespace Inventory {

class NonTransparentCommand::GenericIf_ : public Zel::GenericIf {
public:
    static constexpr OpId kEqual = 256;
    static constexpr OpId kNotEqual = 257;
    static constexpr OpId kIsDefault = 262;

    GenericIf_(NonTransparentCommand const& command, bool isConst) noexcept
        : GenericIf(isConst), command_(command) {}
    ~GenericIf_() override;

    NonTransparentCommand const& val() const noexcept { return command_; }
    void valIs(NonTransparentCommand const& command) noexcept { command_ = command; }

    Zel::ZelType const* type() const override;
    // The held command, for the command's type object only (the type error
    // "NonTransparentCommand" otherwise).
    void const* voidPtrIs(Zel::ZelType const* t) const override;
    Zel::Ptr<Zel::GenericIf> attributeOp(AttributeOp const& op,
                                         Zel::Ptr<Zel::GenericIf const> const& index,
                                         Zel::Ptr<Zel::GenericIf> const& value) override;
    // The command's text form.
    Zel::String8 strRep() const override;
    // A new holder with a copy of the command and the same const flag.
    Zel::Ptr<Zel::GenericIf> clone() const override;

    // A holder (not const) of the command that list gives: id, address,
    // regValue, delay, each a U32; the empty list gives the zero command.
    static Zel::Ptr<Zel::GenericIf> genericIfListConstructor(
        Zel::Ptr<Zel::GenericIf const> const& list);
    // The list constructor over a list the caller holds (the type object's).
    static Zel::Ptr<Zel::GenericIf> fromList(Zel::GenericIf const* list);

private:
    NonTransparentCommand command_;
};

}  // namespace Inventory
