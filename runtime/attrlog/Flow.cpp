#include "runtime/attrlog/Flow.h"

namespace Zel {
namespace NboAttrLog {

FlowOut::FlowOut(Ptr<Out> const& out, StreamAdapter* agent, ConnectDesc const& desc, bool flag,
                 AttributeId start)
    : out_(out),
      agent_(agent),
      desc_(desc),
      start_(start),
      attr_(start),
      // A flow-out made to hold a change that waits starts with nothing
      // pending: its first flush walks every attribute for what was marked.
      resume_(start == kNothingPending ? 0 : start),
      flag_(flag),
      stateDue_(start == 0) {}

FlowOut::~FlowOut() = default;

bool FlowOut::hasDirtyAttributes() const {
    return aborts_.count() != 0 || valueIter_ != nullptr;
}

void FlowOut::pendingAbortIs(AttributeId attr, bool value) {
    if (ZelPendingAbort* e = aborts_[attr]) {
        e->valueIs(value);
        return;
    }
    aborts_.newMember(new ZelPendingAbort(attr, value));
}

bool FlowOut::pendingAbortDel(AttributeId attr) {
    ZelPendingAbort* e = aborts_[attr];
    if (!e)
        return false;
    Ptr<ZelPendingAbort> hold(e);
    aborts_.deleteMember(e);
    return true;
}

FlowIn::~FlowIn() = default;

}  // namespace NboAttrLog
}  // namespace Zel
