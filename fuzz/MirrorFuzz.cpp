/*
 * Builds live mirrors of the example inventory, turns fuzzer bytes into records for them, and
 * checks what each rejected record left behind. The example is loaded, published and captured as a
 * byte stream once, in function-local statics, and each LiveMirror replays that stream on its own
 * connection. From there a parsed chunk has its entity numbers resolved to identifiers, is framed
 * on the publisher's output, and waits in the in-memory pipe until a StateCheck lets the mirror
 * read it. A record must therefore be written before it is delivered.
 */
#include "fuzz/MirrorFuzz.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include "fuzz/AllocationCount.h"

#include "runtime/attrlog/StreamAdapter.h"
#include "tools/InventoryJson.h"

namespace mirror_fuzz {

using Token = Zel::Connection::Out::TransactToken;

std::uint32_t Chunk::opcode() const noexcept {
    switch (op) {
        case 0: return Zel::NboAttrLog::kOpAttribute;
        case 1: return Zel::NboAttrLog::kOpInstantiate;
        case 2: return Zel::NboAttrLog::kOpTransaction;
        case 3: return Zel::NboAttrLog::kOpResendRequest;
        default: return op;
    }
}

// Both size checks come before the first write, so a false return leaves in and c as they were.
// With flags 0x02 and length 3 a chunk takes 7 + 3 + 1 = 11 bytes; with 10 left, the answer is
// false.
bool chunkNext(std::span<std::uint8_t const>& in, Chunk& c) {
    constexpr std::size_t kHead = 7;
    if (in.size() < kHead)
        return false;
    std::size_t const length = std::size_t{in[5]} << 8 | in[6];
    bool const tail = in[4] & Chunk::kIdTail;
    if (in.size() < kHead + length + (tail ? 1 : 0))
        return false;
    c.entity = in[0];
    // The two bytes join as a number from 0 to 65535 and the cast gives it its sign: FF FE is
    // 65534, which becomes -2.
    c.attr = static_cast<std::int16_t>(in[1] << 8 | in[2]);
    c.op = in[3];
    c.flags = in[4];
    // Payload and tail are both overwritten, since play() reuses one Chunk and nothing of the last
    // record may show in the next.
    c.payload.assign(in.begin() + kHead, in.begin() + static_cast<std::ptrdiff_t>(kHead + length));
    c.tail = tail ? in[kHead + length] : 0;
    in = in.subspan(kHead + length + (tail ? 1 : 0));
    return true;
}

// The inverse of chunkNext. The length field has two bytes, so a payload must not exceed 65535
// bytes or the chunks after it would be read from the wrong place.
void chunkAppend(Bytes& out, Chunk const& c) {
    auto const attr = static_cast<std::uint16_t>(c.attr);
    auto const length = static_cast<std::uint16_t>(c.payload.size());
    out.insert(
        out.end(),
        {c.entity, static_cast<std::uint8_t>(attr >> 8), static_cast<std::uint8_t>(attr), c.op,
         c.flags, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out.insert(out.end(), c.payload.begin(), c.payload.end());
    if (c.flags & Chunk::kIdTail)
        out.push_back(c.tail);
}

// For an input of 100 bytes the limit is 256 * 100 + 262144 = 287744 bytes.
HeldBound::HeldBound(std::size_t inputSize) : limit_(kHeldPerByte * inputSize + kHeldFixed) {
    alloc_count::start();
}

HeldBound::~HeldBound() {
    alloc_count::stop();
    require(alloc_count::peak() <= limit_);
}

std::vector<Zel::Ptr<Zel::Entity>> const& exampleRoots() {
    static std::vector<Zel::Ptr<Zel::Entity>> const roots = [] {
        std::ifstream file(INVPCIESWITCH_EXAMPLE);
        std::stringstream text;
        text << file.rdbuf();
        std::vector<Zel::Ptr<Zel::Entity>> all;
        for (auto const& g : PcieInventory::loadInventory(text.str())) {
            auto const* e = static_cast<Zel::Entity const*>(g->voidPtrIs(Zel::Entity::_fwkType()));
            all.emplace_back(const_cast<Zel::Entity*>(e));
        }
        // Without a root there would be nothing to mirror and no path for a chunk to name.
        require(!all.empty());
        return all;
    }();
    return roots;
}

std::string mirrorState(PcieInventory::Replica& r) {
    try {
        return r.mirrorJson();
    } catch (std::exception const&) {
        // A string that is not UTF-8 has no JSON form: the tree shows it.
        std::vector<Zel::Ptr<Zel::GenericIf>> generic;
        for (auto const& root : r.mirrorRoots())
            generic.push_back(Zel::ZelType::genericIf(root.ptr(), true));
        std::ostringstream tree;
        PcieInventory::printTree(generic, tree);
        // The prefix keeps a tree from comparing equal to a JSON text, so a change from one form
        // to the other counts as a change of state.
        return "(no JSON form)\n" + tree.str();
    }
}

namespace {

// What every live mirror starts from, made once per process.
struct Example {
    Bytes stream;
    // The paths of the entities a mirror of it holds, in order: the entities
    // a chunk names.
    std::vector<std::string> paths;
};

// Reads stream into r's mirror, as it arrives on r's connection.
void readInto(PcieInventory::Replica& r, std::span<std::uint8_t const> stream) {
    Zel::MemoryPipe& ab = *r.connection().ab;
    ab.clear();  // the replica's own publisher says nothing: the stream does
    ab.bytesAppend(stream);
    r.mirror().inputRun();
}

Example const& example() {
    static Example const ex = [] {
        Example made;
        {
            PcieInventory::Replica source({.readOnlyMirror = true});
            for (auto const& root : exampleRoots())
                source.publish(root);
            Zel::NboAttrLog::Demuxer& p = source.publisher();
            // Publishing may leave flow-outs to finish. The rounds are bounded so that one that
            // never ends traps below instead of hanging the fuzzer.
            for (int i = 0; i < 100 && p.flowOutsScheduled() > 0; ++i)
                p.flowOutsRun();
            require(p.flowOutsScheduled() == 0);
            auto const b = source.connection().ab->bytes();
            // Copied, because the source and its pipe go at the end of this block.
            made.stream.assign(b.begin(), b.end());
        }
        PcieInventory::Replica r({.readOnlyMirror = true});
        // The stream is passed in: calling exampleStream() here would enter the initialisation of
        // ex again while it is still running.
        readInto(r, made.stream);
        // Proves the captured stream complete before any input relies on it: read without error,
        // to its last byte, into the same JSON as the source.
        require(r.mirrorErrors().empty() && r.connection().ab->used() == 0);
        require(r.mirrorJson() == PcieInventory::inventoryJson(exampleRoots()));
        for (auto const& agent : r.mirror().reactors()) {
            if (Zel::Entity const* e = agent->notifierEntity())
                made.paths.push_back(e->fullName().str());
        }
        std::sort(made.paths.begin(), made.paths.end());
        require(!made.paths.empty());
        return made;
    }();
    return ex;
}

}  // namespace

Bytes const& exampleStream() {
    return example().stream;
}

void requireNoneLeft() {
    require(Zel::Entity::peerMadeCount() == 0);
}

// The handler holds a pointer to this check, so it is taken off before the check goes. LiveMirror
// destroys its check before its replica, so the demultiplexer is still there.
StateCheck::~StateCheck() {
    if (watched_)
        watched_->changeHandlerIs({});
}

// Meant for one demultiplexer per check, since the destructor clears only the last one watched.
void StateCheck::watch(Zel::NboAttrLog::Demuxer& d) {
    watched_ = &d;
    d.changeHandlerIs([this](Zel::Entity&, Zel::AttributeId, void const*) { ++heard_; });
}

bool StateCheck::deliverOne(PcieInventory::Replica& r) {
    Zel::NboAttrLog::Demuxer& d = r.mirror();
    if (d.isClosed())
        return false;
    bool const exact = mode_ == Mode::exact;
    // Only the first record needs a walk beforehand; later ones start from the state kept at the
    // end of the previous call.
    if (exact && !valid_) {
        before_ = mirrorState(r);
        valid_ = true;
    }
    std::size_t const roots = r.mirrorRoots().size();
    std::uint64_t const rejected = d.recordsRejected();
    std::uint64_t const heard = heard_;
    // One record at a time, so that a step in the rejected or heard counter belongs to this record
    // alone.
    if (d.inputRun(1) == 0)
        return false;
    // A nondestructing entity outlives its last reference (the runtime's flag,
    // which the peer may set on any entity): the mark is let go of after each
    // record, so that the leak checker reports only real leaks.
    for (auto const& agent : d.reactors()) {
        auto* e = const_cast<Zel::Entity*>(agent->notifierEntity());
        if (e && e->isNondestructing())
            e->isNondestructingIs(false);
    }
    bool const refused = d.recordsRejected() != rejected;
    if (refused)
        require(r.mirrorRoots().size() == roots);
    if (exact) {
        std::string after = mirrorState(r);
        if (refused)
            require(after == before_);
        // Kept for accepted records too: their changes are part of what the next rejected record
        // must leave alone.
        before_ = std::move(after);
    } else if (refused && heard_ != heard) {
        suspect_ = true;
    }
    return true;
}

std::size_t StateCheck::deliverAll(PcieInventory::Replica& r) {
    std::size_t n = 0;
    while (deliverOne(r))
        ++n;
    return n;
}

// ---- LiveMirror

LiveMirror::LiveMirror(StateCheck::Mode mode) : r_({.readOnlyMirror = true}), check_(mode) {
    readInto(r_, exampleStream());
    require(r_.mirrorErrors().empty());
    found_.resize(example().paths.size());
    // Watched only after the example is read, so the changes that built the mirror are not
    // counted.
    check_.watch(r_.mirror());
}

LiveMirror::~LiveMirror() = default;

// With 6 paths, 8 names path 8 % 6 = 2. With 3 new identifiers, 132 names number (132 - 128) % 3 =
// 1; while there are none, 128 to 254 fall through to the paths, so 130 names path 4.
Zel::EntityId LiveMirror::idOf(std::uint8_t i) const {
    if (i == Chunk::kConnection)
        return Zel::EntityId::connection();
    if (i >= Chunk::kFirstNew && !fresh_.empty())
        return fresh_[(i - Chunk::kFirstNew) % fresh_.size()];
    std::vector<std::string> const& paths = example().paths;
    std::size_t const k = i % paths.size();
    std::string const& path = paths[k];
    auto agentOf = [&](Zel::Entity const& e) {
        return e.zelNboAttrLogSa(Zel::Ptr<Zel::NboAttrLog::Out const>(r_.connection().b.out));
    };
    // The last entity seen at this path is tried first, to save the scan below. It counts only if
    // it still has an identifier on this connection and the same full name; found_ holds a
    // reference, so looking at one the mirror has dropped is still valid.
    if (Zel::Ptr<Zel::Entity> const& e = found_[k]) {
        auto sa = agentOf(*e);
        if (sa && sa->hasUnifiedEntityId() && e->fullName().str() == path)
            return sa->entityId();
    }
    for (auto const& agent : r_.mirror().reactors()) {
        Zel::Entity const* e = agent->notifierEntity();
        if (e && agent->hasUnifiedEntityId() && e->fullName().str() == path) {
            found_[k] = const_cast<Zel::Entity*>(e);
            return agent->entityId();
        }
    }
    return Zel::EntityId();  // removed: a record to no entity
}

Zel::Ptr<Zel::Entity> LiveMirror::entityOf(std::uint8_t i) const {
    Zel::EntityId const id = idOf(i);
    return id.isValid() ? r_.mirror().entity(id) : nullptr;
}

// The first new identifier is numbered 2^40 and the next 2^40 + 1; entity bytes 128 and 129 then
// name them.
Zel::EntityId LiveMirror::tailId(std::uint8_t tail) {
    if (tail != Chunk::kFreshId)
        return idOf(tail);
    // Far from the publisher's own: they never meet.
    fresh_.push_back(Zel::EntityId::allocated(0, (std::uint64_t{1} << 40) + fresh_.size()));
    return fresh_.back();
}

void LiveMirror::write(Chunk const& c) {
    Bytes payload = c.payload;
    if (c.flags & Chunk::kIdTail) {
        // As an instantiating record ends: the child's identifier as the
        // difference from its parent's, then its state to follow apart.
        Zel::EntityId const id = tailId(c.tail);
        // The difference can be any 64-bit number, so it is capped to the largest value below
        // kVarintLimit before it is encoded.
        std::uint64_t const delta = std::min(Zel::NboAttrLog::childIdDelta(idOf(c.entity), id),
                                             Zel::NboAttrLog::kVarintLimit - 1);
        std::uint8_t field[16];
        std::uint8_t* p = Zel::NboAttrLog::varintPut(field, delta);
        p = Zel::NboAttrLog::varintPut(p, Zel::NboAttrLog::kChildStateApart);
        payload.insert(payload.end(), field, p);
    }
    // The size is taken after the tail is added: 3 payload bytes and 2 tail bytes give 5. An
    // unsized header carries 0.
    bool const sized = c.flags & Chunk::kSized;
    write(Zel::NboAttrLog::MsgHeader(idOf(c.entity), c.attr, !sized,
                                     sized ? static_cast<std::uint32_t>(payload.size()) : 0,
                                     c.opcode(), false),
          payload);
}

// The header goes out as given, with no check that its length agrees with payload. The bytes must
// lie between payloadStart and payloadEnd, and the mirror sees none of them until its input is
// run.
void LiveMirror::write(Zel::NboAttrLog::MsgHeader const& h, std::span<std::uint8_t const> payload) {
    Zel::NboAttrLog::Out& out = *r_.connection().a.out;
    out.nextHeaderIs(h);
    out << Token::payloadStart;
    out.bytesPut(payload);
    out << Token::payloadEnd;
}

bool LiveMirror::deliverOne() {
    return check_.deliverOne(r_);
}

}  // namespace mirror_fuzz
