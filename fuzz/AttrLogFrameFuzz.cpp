// Fuzzes the attribute-log frame and header reader and the item readers behind
// it: the input is what a peer sends to a demultiplexer, whose agents read the
// payload of each record with the readers chosen by its attribute (every kind
// of item, strings in pieces through flow-ins, entities, type names, payload
// sections). Whatever the input, every record is applied, rejected or closes
// the connection; nothing reads out of bounds; and what the readers hold at
// once stays within the input's bytes twice over plus a fixed amount, with no
// single allocation larger than the input plus a little.
//
// The first byte of the input chooses whether the harness opens the stream
// with a valid handshake itself (odd) or leaves the opening to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/AllocationCount.h"
#include "runtime/attrlog/Decoder.h"
#include "runtime/attrlog/Memory.h"
#include "runtime/attrlog/StreamAdapter.h"

namespace {

using Zel::AttributeId;
using Zel::EntityId;
using Zel::Ptr;

// Bytes a reader may hold beyond the input's, whatever the input.
constexpr std::size_t kFixed = 32 * 1024;

// An agent that reads every item of its records, with the reader its
// attribute chooses.
class Reader : public Zel::Entity::ZelNboAttrLogSa {
public:
    Reader(Zel::Entity const* e, Ptr<Zel::NboAttrLog::Out> const& out)
        : Zel::Entity::ZelNboAttrLogSa(kNotifyFlag, e, 0, out, nullptr) {
        zelNotifierIs(e);
    }

    void handleAttrDeserialization(AttributeId attr, DeserializationOptions, std::uint32_t length,
                                   Ptr<Zel::NboAttrLog::In> const& input) override {
        Ptr<Zel::NboAttrLog::In> in = input ? input : nboAttrLogOut()->reverseLog();
        IsActiveAnchor active(this);
        switch ((attr < 0 ? -attr : attr) % 10) {
            case 0:
                while (in->remaining())
                    in->nextU8();
                break;
            case 1:
                while (in->remaining())
                    in->nextU16();
                break;
            case 2:
                while (in->remaining())
                    in->nextU32();
                break;
            case 3:
                while (in->remaining())
                    in->nextU64();
                break;
            case 4:
                while (in->remaining())
                    in->nextbool();
                break;
            case 5:
                while (in->remaining())
                    in->nextString();
                break;
            case 6: piece(attr, length, in); break;
            case 7:
                while (in->remaining())
                    in->nextEntity<Zel::Entity>();
                break;
            case 8:
                while (in->remaining())
                    in->nextTypeId();
                break;
            case 9:
                while (in->remaining()) {
                    if (in->atPayloadSection())
                        in->nextPayloadSection();
                    else
                        in->nextU8();
                }
                break;
        }
    }

private:
    void piece(AttributeId attr, std::uint32_t length, Ptr<Zel::NboAttrLog::In> const& in) {
        Ptr<Zel::NboAttrLog::Demuxer> d = streamDemuxer();
        Zel::NboAttrLog::FlowIn* fi = d->flowIn(entityId());
        Zel::StringPieceIterator local;
        Zel::StringPieceIterator* it =
            fi ? Zel::zelFlowInIterator<Zel::StringPieceIterator>(fi, attr, false) : &local;
        {
            Zel::ConnectionInSizeAnchor bound(in, length);
            in >> *it;
        }
        if (it->moreExpected()) {
            if (!fi)
                Zel::zelFlowInIteratorIs(d->flowInIs(entityId()).ptr(), attr, *it);
            return;
        }
        if (fi) {
            Zel::zelFlowInIteratorDel<Zel::StringPieceIterator>(fi, attr);
            d->flowInDel(entityId());
        }
    }
};

Zel::NboAttrLog::Settings settings() {
    Zel::NboAttrLog::Settings s;
    s.maxRecordLength = 1024;
    s.maxMessageSize = 512;
    s.maxStringLength = 4096;
    s.maxPiecesPerString = 64;
    s.maxFlowIns = 4;
    s.maxEntities = 16;
    return s;
}

std::vector<std::uint8_t> handshakeFrame() {
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut();
    Ptr<Zel::NboAttrLog::Demuxer> d = new Zel::NboAttrLog::Demuxer(out, "peer", 0);
    auto b = out->pipe()->bytes();
    return std::vector<std::uint8_t>(b.begin(), b.end());
}

void require(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0)
        return 0;
    static std::vector<std::uint8_t> const opening = handshakeFrame();
    auto pair = Zel::MemoryConnection::pairIs(Zel::Connection::Out::kUnbounded, settings());
    Ptr<Zel::NboAttrLog::Demuxer> d = new Zel::NboAttrLog::Demuxer(pair.b.out, "fuzz", 1);
    d->connectionRecordHandlerIs(
        [](Zel::NboAttrLog::Demuxer&, Zel::NboAttrLog::MsgHeader const&, Zel::NboAttrLog::In& in) {
            // An orphan: section 1's type names, the rest skipped.
            if (in.nextPayloadSection() != 1)
                return;
            while (in.remaining() && !in.atPayloadSection())
                in.nextTypeId();
        });
    Ptr<Zel::Entity> entities[3] = {new Zel::Entity("a"), new Zel::Entity("b"),
                                    new Zel::Entity("c")};
    for (std::uint32_t i = 0; i < 3; ++i) {
        Ptr<Reader> r = new Reader(entities[i].ptr(), pair.b.out);
        r->doEntityIdIs(EntityId::allocated(0, i + 1), d.ptr(), true);
    }
    if (data[0] & 1)
        pair.ab->bytesAppend(opening);
    pair.ab->bytesAppend({data + 1, size - 1});

    alloc_count::start();
    d->inputRun();
    alloc_count::stop();
    require(alloc_count::peak() <= 2 * size + kFixed);
    require(alloc_count::largest() <= size + 4096);
    require(d->isClosed() || pair.ab->used() == 0 || pair.b.in->hasPartialFrame());

    // The decoder reads the same bytes, and says where it stopped.
    auto const log = Zel::NboAttrLog::decodeRecords({data + 1, size - 1}, settings());
    require(log.bytesRead <= size - 1);
    (void)Zel::NboAttrLog::logText(log);
    return 0;
}
