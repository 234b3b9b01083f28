// A source tree and several mirrors served by one fan-out over in-memory
// connections, as publish serves its mirrors. The operations of
// PcieInventory::Replica (capacity, reader, reconnect) act on the first
// mirror's connection; the others stay open unless told.
//
//   testing_support::FanOutReplicas r({dir}, 3);
//   dir->pcieSwitchIs("sw0", ...);   // encoded once, into the shared log
//   r.pump();                        // copied to every mirror in step
//   assert(r.mirrorJson(2) == r.sourceJson());
#pragma once

#include <string>
#include <vector>

#include "runtime/attrlog/FanOut.h"
#include "runtime/attrlog/Memory.h"
#include "tools/Replica.h"

namespace testing_support {

class FanOutReplicas {
public:
    FanOutReplicas(std::vector<Zel::Ptr<Zel::Entity>> roots, std::size_t mirrors,
                   Zel::NboAttrLog::FanOutSettings const& log = {})
        : source_(std::move(roots)),
          fan_(new Zel::NboAttrLog::FanOut(source_, Zel::NboAttrLog::Settings{}, log)),
          ends_(mirrors),
          mirrors_(mirrors),
          errors_(mirrors) {
        for (std::size_t i = 0; i < mirrors; ++i)
            connect(i);
    }

    Zel::MemoryConnection::Pair const& connection(std::size_t i = 0) const { return ends_[i].pair; }
    Zel::NboAttrLog::Demuxer& publisher(std::size_t i = 0) const { return *ends_[i].a; }
    Zel::NboAttrLog::Demuxer& mirror(std::size_t i) const { return *ends_[i].b; }
    void capacityIs(std::uint64_t capacity) {
        capacity_ = capacity;
        ends_[0].pair.ab->capacityIs(capacity);
    }
    void reconnect() {
        Ends const old = ends_[0];
        fan_->outDel(old.pair.a.out.ptr());
        connect(0);
        old.a->close("reconnected");
        old.b->close("reconnected");
    }
    // Rounds until nothing moves; false when that takes more than rounds.
    bool pump(int rounds = 10000) {
        std::uint64_t last = ~std::uint64_t{0};
        for (int i = 0; i < rounds; ++i) {
            fan_->run(1);
            std::uint64_t moved = fan_->shared().end();
            for (Ends& e : ends_) {
                e.a->flowOutsRun();
                moved += e.b->inputRun() + e.a->inputRun() + e.a->out()->bytesWritten();
            }
            if (moved == last)
                return true;
            last = moved;
        }
        return false;
    }
    std::string sourceJson() const { return PcieInventory::inventoryJson(source_); }
    std::string mirrorJson(std::size_t i) const {
        return PcieInventory::inventoryJson(mirrors_[i].all());
    }
    // The records mirror i rejected.
    std::vector<std::string> const& errors(std::size_t i) const { return errors_[i]; }
    Zel::NboAttrLog::FanOut& fanOut() const { return *fan_; }
    Zel::NboAttrLog::FanOut::Phase phase(std::size_t i) const {
        return fan_->phase(ends_[i].pair.a.out.ptr());
    }

private:
    struct Ends {
        Zel::MemoryConnection::Pair pair;
        Zel::Ptr<Zel::NboAttrLog::Demuxer> a;
        Zel::Ptr<Zel::NboAttrLog::Demuxer> b;
    };
    void connect(std::size_t i) {
        using Zel::NboAttrLog::Demuxer;
        Ends& e = ends_[i];
        e.pair = Zel::MemoryConnection::pairIs();
        if (i == 0)
            e.pair.ab->capacityIs(capacity_);
        e.a = new Demuxer(e.pair.a.out, "publisher", 0, Demuxer::Role::readOnly);
        e.b = new Demuxer(e.pair.b.out, "mirror", 1);
        e.b->errorHandlerIs([this, i](Zel::String8 const& text, bool closed) {
            if (!closed)
                errors_[i].push_back(text.str());
        });
        mirrors_[i].readFrom(*e.b);
        fan_->outIs(e.pair.a.out);
    }

    std::vector<Zel::Ptr<Zel::Entity>> source_;
    Zel::Ptr<Zel::NboAttrLog::FanOut> fan_;
    std::vector<Ends> ends_;
    std::vector<PcieInventory::MirrorRoots> mirrors_;
    std::vector<std::vector<std::string>> errors_;
    std::uint64_t capacity_ = Zel::Connection::Out::kUnbounded;
};

}  // namespace testing_support
