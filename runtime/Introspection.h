// The introspection reactor: the registrar through which a module describes its
// types to the type registry.
//
// OVERVIEW
//   A registration opens scopes on the reactor and defines attributes inside
//   them; the reactor keeps the open context as a stack of frames and checks
//   that every call fits it:
//
//     handleNameSpace(text)          open a namespace (at top level or inside one)
//     handleType(type, base)         open a type; enter it into the tree of type
//                                    names as <open scope>::<short name> unless it
//                                    is there already; base must be the type's own
//     defNoninstantiatingAttr(...)   define an attribute of the open type (any kind
//                                    but an instantiating collection): make it,
//                                    enter it into the type's scope and attribute
//                                    queue, return it
//     handleAttr(attr)               open the context of an attribute of the open
//                                    type that is already in its attribute queue
//     handleAttrContextExit()        close that attribute context
//     handleScopeExit()              close the innermost type or namespace
//
//   A call out of context (an attribute with no type open, a namespace inside a
//   type, a scope exit with nothing open or with an attribute still open, an
//   attribute of a type other than the open one) raises Zel::InternalException
//   and leaves the context as it was; a bad argument (null type, wrong base,
//   malformed namespace) raises Zel::RangeException.
//
// READINESS
//   The reactor accepts registrations while it is ready: it has a current state
//   object and that object's enabled flag is set. A module's registration tests
//   isReady() first and, when it is not, tries again on a later request. Every
//   call above raises Zel::InternalException on a reactor that is not ready.
//   A reactor starts ready, the global one included, so that a process that loads
//   a module has it registered at load; a process that wants the registration put
//   off clears the flag (state()->enabledIs(false)) or drops the state
//   (stateIs(nullptr)) before loading, and restores it afterwards.
//
// TYPICAL USAGE
//   Zel::Ptr<Zel::IntrospectionReactor> r = Zel::IntrospectionReactor::global();
//   if (!r->isReady()) return;
//   r->handleNameSpace("Shop");
//   r->handleType(widgetType, Zel::Entity::_fwkType());
//   r->defNoninstantiatingAttr(widgetType, "colour", Zel::Builtin<unsigned>::_fwkType(),
//                              nullptr, Zel::AttrFlagSet::scalar,
//                              Zel::ZelAttr::ZelAttrIntrospectionFlags(Zel::ZelAttr::ZelAttrIntrospectionFlags::kClientVisible),
//                              258);
//   r->handleScopeExit();  // Shop::Widget
//   r->handleScopeExit();  // Shop
//
// A registration that stops on an error leaves its scopes open; a caller that
// goes on using the reactor closes them with contextDelAll().
//
// Threads: not thread-safe; registrations run on one thread.
#pragma once

#include <cstddef>
#include <vector>

#include "runtime/Ptr.h"
#include "runtime/String.h"
#include "runtime/Type.h"

namespace Zel {

class IntrospectionReactor : public PtrInterface {
public:
    class State : public PtrInterface {
    public:
        explicit State(bool enabled = true) noexcept : enabled_(enabled) {}
        bool enabled() const noexcept { return enabled_; }
        void enabledIs(bool flag) noexcept { enabled_ = flag; }

    private:
        bool enabled_;
    };

    // A new reactor, ready (with an enabled state) and with nothing open.
    IntrospectionReactor();
    ~IntrospectionReactor() override;

    // The process-wide reactor: created on first use, never destroyed.
    static Ptr<IntrospectionReactor> global();

    Ptr<State> const& state() const noexcept { return state_; }
    void stateIs(Ptr<State> const& state) noexcept { state_ = state; }
    bool isReady() const noexcept { return state_ && state_->enabled(); }

    void handleNameSpace(String8 const& name);
    void handleType(ZelType const* type, ZelType const* baseType);
    Ptr<ZelAttr> defNoninstantiatingAttr(ZelType* containerType, Name const& name,
                                         ZelType const* valueType, ZelType const* keyType,
                                         ZelAttr::AttrFlags flags,
                                         ZelAttr::ZelAttrIntrospectionFlags introspection,
                                         AttributeId id);
    void handleAttr(Ptr<ZelAttr const> const& attr);
    void handleAttrContextExit();
    void handleScopeExit();

    // The open context: the number of open frames, the innermost type or
    // namespace as a "::" path (empty at top level), the innermost open type and
    // the open attribute (null when none).
    std::size_t contextDepth() const noexcept { return frames_.size(); }
    String8 currentScopeName() const;
    ZelType const* currentType() const noexcept;
    ZelAttr const* currentAttr() const noexcept;
    // Closes every open frame.
    void contextDelAll() noexcept { frames_.clear(); }

private:
    enum class FrameKind : unsigned char { nameSpace, type, attr };
    struct Frame {
        FrameKind kind;
        String8 path;  // nameSpace and type frames: the full "::" path
        Ptr<ZelType const> type;
        Ptr<ZelAttr const> attr;
    };

    void requireReady(char const* call) const;
    Frame const* top() const noexcept { return frames_.empty() ? nullptr : &frames_.back(); }
    // The innermost frame, which must be a type frame.
    Frame const& openType(char const* call, String8 const& subject) const;

    Ptr<State> state_;
    std::vector<Frame> frames_;
};

}  // namespace Zel
