// A peer of a serving end (publish, relay) that writes: on a connection it
// makes itself, named as it likes, it waits for the first orphan record (the
// switch directory) and sends records that would add a switch "intruder" to
// it and remove sw0. The serving end must refuse them all.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "attrlog/Support.h"
#include "runtime/attrlog/Decoder.h"
#include "runtime/attrlog/Socket.h"

namespace tool_test {

class Intruder {
public:
    Intruder(std::string const& address, std::string const& name) {
        using Zel::EntityId;
        using Zel::NboAttrLog::MsgHeader;
        using Bytes = attrlog_test::Bytes;
        Zel::SocketSettings settings;
        settings.localName = Zel::Name(name);
        c_ = Zel::SocketConnection::connectTo(loop_, Zel::SocketAddress::parse(address), settings);
        c_->receiveTapIs([this](std::span<std::uint8_t const> bytes) {
            stream_.bytesAppend(bytes);
            for (Zel::NboAttrLog::DecodedRecord r; stream_.next(r);) {
                // The first orphan record names the switch directory; its
                // identifier is the last item of the payload.
                if (!dir_ && r.header.entityId == EntityId::connection() &&
                    r.header.attrId == Zel::NboAttrLog::kAttrOrphan && r.payloadLength >= 8) {
                    std::uint64_t v = 0;
                    for (std::uint8_t b : r.payload().last(8))
                        v = v << 8 | b;
                    dir_ = EntityId::ofValue(v);
                }
            }
        });
        loop_.runUntil([&] { return dir_.has_value() || c_->isClosed(); },
                       std::chrono::seconds(10));
        if (!dir_)
            return;
        auto named = [](std::string const& n) {
            Bytes b{0, 0, 0, static_cast<std::uint8_t>(n.size())};
            b.insert(b.end(), n.begin(), n.end());
            return b;
        };
        Bytes add = named("intruder");
        add.insert(add.end(), {0x52, 0, 0, 0, 9});
        for (int i = 0; i < 7; ++i)
            add.push_back(0);
        add.push_back(6);  // the identifier of side 1's first entity
        attrlog_test::rawRecord(
            *c_->out(), MsgHeader(*dir_, 258, true, 0, Zel::NboAttrLog::kOpInstantiate, false),
            add);
        attrlog_test::rawRecord(*c_->out(), MsgHeader(*dir_, -258, true, 0, 0, false),
                                named("sw0"));
        c_->flush();
    }
    ~Intruder() { c_->close("done"); }

    // Whether it found the directory and wrote.
    bool wrote() const noexcept { return dir_.has_value(); }
    std::string closeReason() const { return c_->closeReason().str(); }
    // One round of its loop (what the peer sends back is read).
    void run() { loop_.runOnce(std::chrono::milliseconds(10)); }

private:
    Zel::EventLoop loop_;
    Zel::Ptr<Zel::SocketConnection> c_;
    Zel::NboAttrLog::RecordStream stream_;
    std::optional<Zel::EntityId> dir_;
};

}  // namespace tool_test
