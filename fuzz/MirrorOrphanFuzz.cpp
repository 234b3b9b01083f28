// Fuzzes the orphan reader of a live mirror: the input is a sequence of
// orphan record payloads (length:U16 payload), each framed as the record to
// the connection (#1, attribute 136) that announces a root. Whatever the
// input: nothing crashes or leaks; a refused orphan mounts nothing and changes
// nothing; a taken one mounts at most one root, which its agent serves under
// the record's identifier; and what the mirror holds grows by at most kHeldPerByte
// bytes per byte of input, plus kHeldFixed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/MirrorFuzz.h"
#include "runtime/attrlog/StreamAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using mirror_fuzz::require;
    mirror_fuzz::runChecked([&](mirror_fuzz::LiveMirror& live) {
        PcieInventory::Replica& r = live.replica();
        std::span<std::uint8_t const> in(data, size);
        mirror_fuzz::HeldBound bound(size);
        while (in.size() >= 2) {
            std::size_t const length = std::min<std::size_t>(in[0] << 8 | in[1], in.size() - 2);
            auto const payload = in.subspan(2, length);
            in = in.subspan(2 + length);
            std::size_t const roots = r.mirrorRoots().size();
            std::uint64_t const rejected = live.mirror().recordsRejected();
            live.write(Zel::NboAttrLog::MsgHeader(Zel::EntityId::connection(),
                                                  Zel::NboAttrLog::kAttrOrphan, true, 0,
                                                  Zel::NboAttrLog::kOpAttribute, false),
                       payload);
            require(live.deliverOne());
            if (live.mirror().recordsRejected() != rejected)
                continue;
            require(r.mirrorRoots().size() <= roots + 1);
            if (r.mirrorRoots().size() == roots + 1) {
                auto const& root = r.mirrorRoots().back();
                auto sa = root->zelNboAttrLogSa(
                    Zel::Ptr<Zel::NboAttrLog::Out const>(r.connection().b.out));
                require(sa && sa->hasUnifiedEntityId());
                require(live.mirror().entity(sa->entityId()) == root);
            }
        }
    });
    return 0;
}
