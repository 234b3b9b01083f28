/*
 * Tracks where a run of introspection calls stands, using a stack of frames for the open
 * namespaces, types and attribute. The handle calls push a frame on entry and the two exit calls
 * pop it, so each entry needs its matching exit, innermost first. Namespaces nest only in
 * namespaces, types go at the top level or inside namespaces or other types, and an attribute goes
 * only directly inside a type with nothing opened within it. A call that breaks this nesting
 * throws before it changes the stack. The current* queries read the same stack without changing
 * it.
 */
#include "runtime/Introspection.h"

#include <algorithm>

#include "runtime/Exception.h"

namespace Zel {

namespace {
String8 quoted(std::string_view s) {
    return String8("'") + String8(s) + "'";
}
}  // namespace

IntrospectionReactor::IntrospectionReactor() : state_(new State(true)) {}

IntrospectionReactor::~IntrospectionReactor() = default;

// The initializer runs once, even when several threads make the first call together, and later
// calls wrap the same object in a new Ptr.
Ptr<IntrospectionReactor> IntrospectionReactor::global() {
    // Kept for the whole process and reachable from this slot to its end.
    static IntrospectionReactor* const reactor = [] {
        auto* r = new IntrospectionReactor;
        r->isNondestructingIs(true);
        return r;
    }();
    return Ptr<IntrospectionReactor>(reactor);
}

void IntrospectionReactor::requireReady(char const* call) const {
    if (!isReady())
        throwInternalException(String8(call) + ": the introspection reactor is not ready");
}

// Returns the top frame only if it is a type; an empty stack, a namespace or an open attribute
// throws. The reference points into frames_, so it must not be used after a push or pop.
IntrospectionReactor::Frame const& IntrospectionReactor::openType(char const* call,
                                                                  String8 const& subject) const {
    Frame const* f = top();
    if (!f || f->kind == FrameKind::nameSpace)
        throwInternalException(String8(call) + " " + quoted(subject) + " with no type open");
    if (f->kind == FrameKind::attr) {
        throwInternalException(String8(call) + " " + quoted(subject) + " while attribute " +
                               quoted(f->attr->name()) + " is open");
    }
    return *f;
}

void IntrospectionReactor::handleNameSpace(String8 const& name) {
    requireReady("handleNameSpace");
    if (!ZelType::isWellFormedTypeName(name))
        throwRangeException("handleNameSpace: malformed namespace " + quoted(name));
    Frame const* f = top();
    if (f && f->kind != FrameKind::nameSpace) {
        bool const inType = f->kind == FrameKind::type;
        throwInternalException("handleNameSpace " + quoted(name) + " inside " +
                               (inType ? "type " : "attribute ") +
                               quoted(inType ? f->path : String8(f->attr->name())));
    }
    // With A open, B gives the path A::B; with nothing open, the path is just B. The new Frame is
    // complete before push_back changes frames_, so reading through f here is still valid.
    frames_.push_back(
        Frame{FrameKind::nameSpace, f ? f->path + "::" + name : name, nullptr, nullptr});
}

void IntrospectionReactor::handleType(ZelType const* type, ZelType const* baseType) {
    requireReady("handleType");
    if (!type)
        throwRangeException("handleType: null type");
    Frame const* f = top();
    if (f && f->kind == FrameKind::attr) {
        throwInternalException("handleType " + quoted(type->name()) + " while attribute " +
                               quoted(f->attr->name()) + " is open");
    }
    // A null baseType is accepted only when the type itself reports no base.
    if (type->baseType() != baseType) {
        auto nameOf = [](ZelType const* t) {
            return t ? quoted(t->displayName()) : String8("none");
        };
        throwRangeException("handleType " + quoted(type->displayName()) + ": its base is " +
                            nameOf(type->baseType()) + ", not " + nameOf(baseType));
    }
    String8 fullName = f ? f->path + "::" + type->name() : type->name();
    // Runs before fullName is moved into the frame, and before the push, so if it throws no frame
    // is left open.
    ZelType::typeNodeIs(type, fullName);
    frames_.push_back(Frame{FrameKind::type, std::move(fullName), type, nullptr});
}

// Defines and queues the attribute but opens no frame for it; handleAttr does that, and accepts
// only attributes already in the queue.
Ptr<ZelAttr> IntrospectionReactor::defNoninstantiatingAttr(
    ZelType* containerType, Name const& name, ZelType const* valueType, ZelType const* keyType,
    ZelAttr::AttrFlags flags, ZelAttr::ZelAttrIntrospectionFlags introspection, AttributeId id) {
    requireReady("defNoninstantiatingAttr");
    if (!containerType)
        throwRangeException("defNoninstantiatingAttr " + quoted(name) + ": null container type");
    Frame const& f = openType("defNoninstantiatingAttr", name);
    // The container must be the innermost open type: while a nested type is open, its outer type
    // can't be given attributes here.
    if (f.type.ptr() != containerType) {
        throwInternalException("defNoninstantiatingAttr " + quoted(name) + " of type " +
                               quoted(containerType->displayName()) + " while type " +
                               quoted(f.path) + " is open");
    }
    if (flags.isInstantiating()) {
        throwRangeException("defNoninstantiatingAttr " + quoted(name) +
                            ": an instantiating collection is defined through the type's scope");
    }
    Ptr<ZelAttr> attr =
        containerType->attrScope()->attrIs(name, valueType, nullptr, nullptr, flags, id);
    attr->keyTypeIs(keyType);
    attr->introspectionFlagsIs(introspection);
    // Queued last, so the attribute enters the queue with its key type and introspection flags
    // already set.
    containerType->attributeQEnq(attr);
    return attr;
}

void IntrospectionReactor::handleAttr(Ptr<ZelAttr const> const& attr) {
    requireReady("handleAttr");
    if (!attr)
        throwRangeException("handleAttr: null attribute");
    Frame const& f = openType("handleAttr", attr->name());
    // The queue holds only attributes of its own type, so this also refuses an
    // attribute of another type.
    auto const& queue = f.type->attributeQ();
    // The search starts at the tail, so an attribute near the end of a long queue is found in few
    // steps.
    if (std::find(queue.rbegin(), queue.rend(), attr) == queue.rend()) {
        throwInternalException("handleAttr " + quoted(attr->name()) +
                               ": not in the attribute queue of type " + quoted(f.path));
    }
    // The frame repeats the path of its type but leaves the type null, which is why currentType
    // looks further down the stack.
    frames_.push_back(Frame{FrameKind::attr, f.path, nullptr, attr});
}

void IntrospectionReactor::handleAttrContextExit() {
    requireReady("handleAttrContextExit");
    Frame const* f = top();
    if (!f || f->kind != FrameKind::attr)
        throwInternalException("handleAttrContextExit with no attribute open");
    frames_.pop_back();
}

// Closes a namespace or a type, whichever is on top, without telling the caller which. An open
// attribute has to be closed through handleAttrContextExit first.
void IntrospectionReactor::handleScopeExit() {
    requireReady("handleScopeExit");
    Frame const* f = top();
    if (!f)
        throwInternalException("handleScopeExit with no scope open");
    if (f->kind == FrameKind::attr) {
        throwInternalException("handleScopeExit while attribute " + quoted(f->attr->name()) +
                               " is open");
    }
    frames_.pop_back();
}

// With namespace A, type A::T and one of its attributes open, this gives A::T; with nothing open,
// an empty string.
String8 IntrospectionReactor::currentScopeName() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->kind != FrameKind::attr)
            return it->path;
    }
    return String8();
}

// Null when only namespaces are open. Since no namespace can open inside a type, the first type
// found from the top is also the innermost scope.
ZelType const* IntrospectionReactor::currentType() const noexcept {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->kind == FrameKind::type)
            return it->type.ptr();
    }
    return nullptr;
}

// Checking the top is enough, because nothing can be pushed above an attribute frame.
ZelAttr const* IntrospectionReactor::currentAttr() const noexcept {
    Frame const* f = top();
    return f && f->kind == FrameKind::attr ? f->attr.ptr() : nullptr;
}

}  // namespace Zel
