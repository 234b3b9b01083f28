// A receiver written for the tests: the records of an attribute log applied to
// a plain map, read byte by byte as the wire format and the record layouts
// spell them, without the runtime's readers.
//
// The map holds, by (entity identifier, attribute, key):
//   (e, kType, "")  the entity's type name      (e, kArgs, "")  its constructor arguments
//   (e, a, "")      a value attribute           (e, a, k)       an element of collection a:
//                                                               a value, or "#<id>" of a child
//   (0, kRoot, n)   "#<id>" of the root named n
// Values are texts: numbers in decimal, booleans 0 and 1, references "#<id>"
// or "null", strings as they are.
//
// Begin and end markers are a mark and sweep: the begin marks every key of the
// collection, a record of a key takes its mark off, the end removes the keys
// still marked. An end that closes no transaction is counted, and ignored; a
// begin while the collection's transaction is open marks again (a transfer
// started afresh).
//
// A new connection (reconnect()) keeps the map and forgets the identifiers: an
// entity announced again under a new identifier, with the same key, type and
// arguments, keeps what the map holds for it; one announced anew on the same
// connection under another identifier is a new entity and starts from its
// type's defaults.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Support.h"

namespace replication_test {

// Decodes each record by a fixed table of attribute layouts per type and leaves the result as
// sorted text entries, which dump() turns into paths for comparison. apply() checks that the
// entity is announced, finds the attribute's row, and hands the payload to one handler by opcode
// and sign; each handler reads through the same Reader. Entities come into being in announced(),
// reached from orphan() for roots and instantiate() for children, and must exist before their
// other records. entries outlives a connection, while conn_ holds what belongs to one: announced
// identifiers, half-received strings and open transactions. reconnect() therefore has to run
// before the first record of a new connection. Problems are collected in errors, and later records
// are still applied.
class PlainModel {
public:
    // Negative, so they cannot meet an attribute of the row tables, and above INT32_MIN, so the
    // range scans that start there take in an entity's type and arguments too.
    static constexpr int kType = -1000;
    static constexpr int kArgs = -1001;
    static constexpr int kRoot = -1002;
    using Key = std::tuple<std::uint64_t, int, std::string>;
    using Entries = std::map<Key, std::string>;

    // The order of the key matters: an entity's entries lie together, and within them those of one
    // attribute, with the empty key first. The lower_bound ranges below depend on this.
    Entries entries;
    int endsWithoutBegin = 0;
    std::vector<std::string> errors;

    // The identifiers of an old connection are moved out of the way of the
    // new connection's, which may hand out the same numbers to others.
    void reconnect() {
        // Half-received strings and open transactions go along with the identifiers, so an end
        // marker on the new connection cannot sweep what an old begin had marked.
        conn_ = {};
        std::map<std::uint64_t, std::uint64_t> moved;
        // Gives an old identifier one new number however often it occurs, so an entity's own
        // entries and the references to it still agree: if 7 becomes N as a key, "#7" becomes
        // "#N".
        auto relabel = [&](std::uint64_t id) {
            auto [it, added] = moved.emplace(id, 0);
            if (added)
                it->second = ++retired_;
            return it->second;
        };
        Entries next;
        for (auto const& [key, v] : entries) {
            auto const& [e, a, k] = key;
            std::string value = v;
            // The leading "#" is not enough, as a string attribute may hold such a text; the row's
            // kind decides. The lookups read entries, which stays whole until the loop is over
            // because the result is built in next.
            if (v.starts_with("#") &&
                (a == kRoot || (k.empty() ? isReference(e, a) : isChildren(e, a))))
                value = ref(relabel(idOf(v)));
            // Entity 0 is the holder of the roots, not an identifier from the wire, and keeps its
            // number so that the roots are still found.
            next[{e == 0 ? 0 : relabel(e), a, k}] = value;
        }
        entries = std::move(next);
    }

    void apply(Recs const& recs) {
        for (Rec const& r : recs)
            apply(r);
    }

    void apply(Rec const& r) {
        if (trace_) {
            PrintTo(r, &std::cerr);
            std::cerr << "\n";
        }
        // The Reader throws when the payload runs out, and the catch below turns that into an
        // error for this record. What a handler wrote before the throw stays in entries.
        try {
            Reader in{r.payload};
            if (r.entity == EntityId::connection()) {
                if (r.attr == Zel::NboAttrLog::kAttrOrphan)
                    orphan(in);
                else
                    fail(r, "a record for the connection");
                return;
            }
            // Both tests count: conn_.ids keeps an identifier even after erase() has dropped its
            // entries, and entries keeps entities of earlier connections. The pointer leads into
            // the map, so it is used only before a handler changes anything.
            std::string const* type = typeOf(r.entity.value());
            if (!type || !conn_.ids.count(r.entity.value()))
                return fail(r, "an entity not announced on this connection");
            if (r.attr == Zel::NboAttrLog::kAttrEntityState &&
                r.opcode == Zel::NboAttrLog::kOpAttribute) {
                // Here the count of items stands as it is, unlike in instantiate(), where it comes
                // with one added.
                wholeState(r, r.entity.value(), in, in.varint());
                if (!in.done())
                    fail(r, "bytes after the state's items");
                return;
            }
            // A negative attribute is a removal from the collection with the positive number: -258
            // uses the row of 258.
            Row const* row = rowOf(*type, r.attr < 0 ? -r.attr : r.attr);
            if (!row)
                return fail(r, "an attribute its type does not send");
            // The opcode is tested before the sign, so removal() and set() see only records that
            // are neither markers nor instantiations.
            if (r.opcode == Zel::NboAttrLog::kOpTransaction) {
                std::uint8_t const marker = in.u8();
                if (!in.done())
                    in.be(4);  // the argument, when it is not 0
                transaction(r, marker);
            } else if (r.opcode == Zel::NboAttrLog::kOpInstantiate)
                instantiate(r, *row, in);
            else if (r.attr < 0)
                removal(r, *row, in);
            else
                set(r, *row, in);
            // A handler that gives up early can leave bytes unread, so one record may add two
            // errors.
            if (!in.done())
                fail(r, "bytes after the payload's items");
        } catch (std::out_of_range const&) {
            fail(r, "a payload shorter than its items");
        }
    }

    // The entries reachable from the roots, by path: "root/258:sw1|516".
    std::map<std::string, std::string> dump() const {
        // Two passes: paths are collected for the whole tree first, because a reference may point
        // to an entity that the walk reaches later.
        std::map<std::uint64_t, std::string> paths;
        std::vector<std::pair<std::uint64_t, std::string>> todo;
        // The empty name sorts first, so the scan starts at the first root and stops at the first
        // entry that is not one.
        for (auto it = entries.lower_bound({0, kRoot, ""});
             it != entries.end() && std::get<0>(it->first) == 0 && std::get<1>(it->first) == kRoot;
             ++it)
            todo.emplace_back(idOf(it->second), std::get<2>(it->first));
        while (!todo.empty()) {
            auto [e, path] = todo.back();
            todo.pop_back();
            paths[e] = path;
            for (auto it = entries.lower_bound({e, INT32_MIN, ""});
                 it != entries.end() && std::get<0>(it->first) == e; ++it) {
                auto const& [id, a, k] = it->first;
                if (!k.empty() && it->second.starts_with("#") && isChildren(e, a))
                    todo.emplace_back(idOf(it->second), path + "/" + std::to_string(a) + ":" + k);
            }
        }
        std::map<std::string, std::string> out;
        for (auto const& [e, path] : paths) {
            out[path + "|eid"] = std::to_string(e);
            for (auto it = entries.lower_bound({e, INT32_MIN, ""});
                 it != entries.end() && std::get<0>(it->first) == e; ++it) {
                auto const& [id, a, k] = it->first;
                // A child shows up through the lines of its own path, so the parent's element
                // would only repeat its identifier.
                if (!k.empty() && isChildren(e, a))
                    continue;
                std::string v = it->second;
                // References are written as the target's path, so they compare equal between two
                // models whose identifiers differ: "#7" becomes "-> root/258:sw1". A target the
                // walk did not reach keeps its number.
                if (k.empty() && v.starts_with("#") && isReference(e, a)) {
                    auto p = paths.find(idOf(v));
                    v = p == paths.end() ? "-> unknown " + v : "-> " + p->second;
                }
                std::string const name = a == kType   ? "type"
                                         : a == kArgs ? "args"
                                                      : std::to_string(a);
                // An element adds its key after the attribute: port 3 of that switch is
                // "root/258:sw1|522:3".
                out[path + "|" + name + (k.empty() ? "" : ":" + k)] = v;
            }
        }
        return out;
    }

private:
    // The kind settles how set() reads a value, which default fresh() and wholeState() give it,
    // and whether entries are keyed by element. A new kind has to be handled in all of these and
    // in removal().
    enum class K { boolean, u8, u16, enumeration, reference, string, children, commands, ports };
    struct Row {
        int id;
        K kind;
        // The type of the elements, set for K::children alone; instantiate() and removal() read it
        // only after checking the kind.
        char const* child = nullptr;
    };

    static std::vector<Row> const& rowsOf(std::string const& type) {
        // Returned by reference for a type that is not in the table, hence static. Such an entity
        // can be announced, but its attribute records are then reported, as no row matches.
        static std::vector<Row> const none;
        static std::vector<Row> const pci{
            {6, K::boolean}, {258, K::u8}, {259, K::u8}, {260, K::u8}};
        static std::vector<Row> const bridge{
            {6, K::boolean}, {258, K::u8}, {259, K::u8}, {260, K::u8}, {386, K::u8}};
        static std::map<std::string, std::vector<Row>> const all = {
            {"Inventory::PcieSwitchDir",
             {{6, K::boolean}, {258, K::children, "Inventory::PcieSwitch"}}},
            {"Inventory::StandalonePciBridgeDir",
             {{6, K::boolean}, {258, K::children, "Inventory::StandalonePciBridge"}}},
            {"Inventory::PcieSwitch",
             {{6, K::boolean},
              {258, K::string},
              {259, K::string},
              {260, K::string},
              {261, K::string},
              {262, K::string},
              {263, K::string},
              {264, K::string},
              {265, K::string},
              {266, K::string},
              {267, K::enumeration},
              {268, K::u16},
              {387, K::reference},
              {388, K::enumeration},
              {389, K::boolean},
              {390, K::enumeration},
              {391, K::enumeration},
              {392, K::boolean},
              {393, K::enumeration},
              {514, K::children, "Inventory::GpioPin"},
              {515, K::children, "Inventory::PciBridge"},
              {516, K::boolean},
              {517, K::boolean},
              {518, K::string},
              {520, K::string},
              {521, K::children, "Inventory::NonTransparentDevice"},
              {522, K::ports}}},
            {"Inventory::GpioPin", {{6, K::boolean}}},
            {"Inventory::PciBridge", bridge},
            {"Inventory::StandalonePciBridge", bridge},
            {"Inventory::NonTransparentDevice",
             {{6, K::boolean},
              {260, K::reference},
              {261, K::reference},
              {262, K::commands},
              {263, K::enumeration}}},
            {"Inventory::PciComponent", pci},
            {"Inventory::PciDevice",
             {{6, K::boolean}, {258, K::u8}, {259, K::u8}, {260, K::u8}, {386, K::u16}}},
            {"Inventory::Smbus::Bus", {}},
        };
        auto it = all.find(type);
        return it == all.end() ? none : it->second;
    }
    static Row const* rowOf(std::string const& type, int id) {
        for (Row const& s : rowsOf(type))
            if (s.id == id)
                return &s;
        return nullptr;
    }

    // Items, in network byte order.
    struct Reader {
        // A reference, not a copy: the payload has to outlive the Reader.
        Bytes const& b;
        std::size_t pos = 0;
        // at() checks the bound, and every multi-byte read is built on this one or on bytes(), so
        // a short payload always ends in std::out_of_range.
        std::uint8_t u8() { return b.at(pos++); }
        std::uint64_t be(int n) {
            std::uint64_t v = 0;
            // The first byte is the most significant: 01 02 gives 1 << 8 | 2 = 258.
            for (int i = 0; i < n; ++i)
                v = v << 8 | u8();
            return v;
        }
        std::uint64_t varint() {
            // The top two bits of the first byte give the length, 1, 2, 4 or 8 bytes, and its low
            // six bits start the value. For 41 02, 0x41 >> 6 is 1, so two bytes are read: 1, then
            // 1 << 8 | 2 = 258.
            std::uint8_t const first = u8();
            std::uint64_t v = first & 0x3f;
            for (int i = 1; i < (1 << (first >> 6)); ++i)
                v = v << 8 | u8();
            return v;
        }
        std::string bytes(std::size_t n) {
            // Compared with what is left rather than as pos + n, which could wrap around for a
            // huge length taken from the wire.
            if (n > b.size() - pos)
                throw std::out_of_range("bytes");
            std::string s(b.begin() + static_cast<std::ptrdiff_t>(pos),
                          b.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
            return s;
        }
        std::string str() { return bytes(static_cast<std::size_t>(varint())); }
        std::string boolean() {
            std::uint8_t const v = u8();
            // Throws the same exception as a short payload, so apply() reports both with the same
            // text.
            if (v > 1)
                throw std::out_of_range("bool");
            return std::to_string(v);
        }
        bool done() const { return pos == b.size(); }
    };

    // The total comes from the piece at offset 0, and later pieces must repeat it; the length of
    // bytes is the offset the next piece must have.
    struct InProgress {
        std::size_t total = 0;
        std::string bytes;
    };
    struct Connection {
        std::set<std::uint64_t> ids;  // announced on this connection
        std::map<std::pair<std::uint64_t, int>, InProgress> strings;
        // The keys still marked, by entity and attribute. The presence of an entry is what makes a
        // transaction open, even when its set is empty.
        std::map<std::pair<std::uint64_t, int>, std::set<std::string>> open;
    };
    Connection conn_;
    bool trace_ = std::getenv("REPLICATION_TRACE") != nullptr;
    std::uint64_t retired_ = std::uint64_t{1} << 62;  // above every identifier on the wire

    // Takes only the "#<id>" form. For "null" std::stoull would throw std::invalid_argument, which
    // apply() does not catch, so callers test the text first.
    static std::uint64_t idOf(std::string const& v) { return std::stoull(v.substr(1)); }
    static std::string ref(std::uint64_t id) { return id ? "#" + std::to_string(id) : "null"; }

    void fail(Rec const& r, std::string const& why) {
        std::ostringstream os;
        PrintTo(r, &os);
        errors.push_back(why + ": " + os.str());
    }

    std::string const* typeOf(std::uint64_t e) const {
        auto it = entries.find({e, kType, ""});
        return it == entries.end() ? nullptr : &it->second;
    }
    bool isChildren(std::uint64_t e, int a) const {
        std::string const* t = typeOf(e);
        Row const* s = t ? rowOf(*t, a) : nullptr;
        return s && s->kind == K::children;
    }
    bool isReference(std::uint64_t e, int a) const {
        std::string const* t = typeOf(e);
        Row const* s = t ? rowOf(*t, a) : nullptr;
        return s && s->kind == K::reference;
    }

    // The constructor arguments of a type as the records carry them, and the
    // key of a child among its parent's elements.
    static std::pair<std::string, std::string> args(std::string const& type, Reader& in) {
        if (type == "Inventory::GpioPin") {
            // Each field is read in a statement of its own, as the operands of one long +
            // expression have no fixed order of evaluation. A pin is keyed by its number, not its
            // name: "led", 4, 1, 0, 1 gives the arguments "led,4,1,0,1" and the key "4".
            std::string const pinName = in.str();
            std::string const id = std::to_string(in.u8());
            std::string const count = std::to_string(in.u8());
            std::string const active = std::to_string(static_cast<std::int32_t>(in.be(4)));
            std::string const direction = std::to_string(static_cast<std::int32_t>(in.be(4)));
            return {pinName + "," + id + "," + count + "," + active + "," + direction, id};
        }
        std::string const name = in.str();
        std::string a = name;
        if (type == "Inventory::PcieSwitch") {
            a += "," + std::to_string(in.u8());
            a += "," + std::to_string(in.be(4));
        } else if (type == "Inventory::StandalonePciBridge") {
            a += "," + std::to_string(in.be(4));
        } else if (type == "Inventory::NonTransparentDevice") {
            a += "," + std::to_string(in.u8());
            a += "," + std::to_string(in.u8());
        }
        return {a, name};
    }

    void erase(std::uint64_t e) {
        // Covers the entity's own entries only. The slot that names it is left to announced(),
        // which overwrites it.
        entries.erase(entries.lower_bound({e, INT32_MIN, ""}),
                      entries.lower_bound({e + 1, INT32_MIN, ""}));
    }
    // The entity's entries under another identifier.
    void rekey(std::uint64_t from, std::uint64_t to) {
        // The target range has to be empty, because merge() leaves behind any entry whose key is
        // already there.
        erase(to);
        auto first = entries.lower_bound({from, INT32_MIN, ""});
        auto last = entries.lower_bound({from + 1, INT32_MIN, ""});
        Entries moved;
        for (auto it = first; it != last; ++it)
            moved[{to, std::get<1>(it->first), std::get<2>(it->first)}] = it->second;
        entries.erase(first, last);
        entries.merge(moved);
    }
    void fresh(std::uint64_t e, std::string const& type, std::string const& a) {
        erase(e);
        entries[{e, kType, ""}] = type;
        entries[{e, kArgs, ""}] = a;
        // Collections get no entry, since an empty one is simply the absence of elements. The
        // defaults must match those wholeState() gives to values it does not find.
        for (Row const& s : rowsOf(type)) {
            switch (s.kind) {
                case K::reference: entries[{e, s.id, ""}] = "null"; break;
                case K::string: entries[{e, s.id, ""}] = ""; break;
                case K::children:
                case K::commands:
                case K::ports: break;
                default: entries[{e, s.id, ""}] = "0";
            }
        }
    }
    // An entity announced under id at slot (its parent's element, or a root):
    // the same one again keeps its entries, another one starts afresh.
    void announced(Key const& slot, std::uint64_t id, std::string const& type,
                   std::string const& a) {
        auto it = entries.find(slot);
        if (it != entries.end()) {
            std::uint64_t const old = idOf(it->second);
            // The typeOf() test comes first so that operator[] does not create an arguments entry
            // for an entity that has none.
            bool const same = typeOf(old) && *typeOf(old) == type && entries[{old, kArgs, ""}] == a;
            // A repeated announcement on the same connection changes no entries.
            if (old == id && same) {
                conn_.ids.insert(id);
                return;
            }
            // An old identifier not announced on this connection is left from an earlier one, so
            // its entries move to the new identifier. If it was announced here, the new number
            // means a new entity, and the code falls through to a fresh start.
            if (same && !conn_.ids.count(old)) {
                rekey(old, id);
                entries[slot] = ref(id);
                conn_.ids.insert(id);
                return;
            }
            // Type, arguments or identity differ, so the previous holder of the slot is dropped
            // before the new one gets its defaults.
            erase(old);
        }
        fresh(id, type, a);
        entries[slot] = ref(id);
        conn_.ids.insert(id);
    }

    void orphan(Reader& in) {
        // The payload is a run of sections, each opened by a byte 2 and its number: 1 with type
        // names, 3 with constructor arguments, 4 with the identifier. A wrong number is thrown and
        // reported like a short payload.
        if (in.u8() != 2 || in.u8() != 1)
            throw std::out_of_range("section 1");
        std::string type;
        // Peeks without consuming. A name starts with its two-byte length, whose high byte is 0
        // for names under 256 bytes, so a 2 here is the next section's opening.
        while (in.b.at(in.pos) != 2) {
            std::string const t = in.bytes(static_cast<std::size_t>(in.be(2)));
            // The first name is the entity's type; the others are read only to get past them.
            if (type.empty())
                type = t;
        }
        in.u8();
        if (in.u8() != 3)
            throw std::out_of_range("section 3");
        auto const [a, name] = args(type, in);
        if (in.u8() != 2 || in.u8() != 4)
            throw std::out_of_range("section 4");
        std::uint64_t const id = in.be(8);
        announced({0, kRoot, name}, id, type, a);
    }

    void touched(std::uint64_t e, int a, std::string const& key) {
        // Takes the mark off so that the end of the transaction spares this key. Without an open
        // transaction there is no mark, and nothing happens.
        auto it = conn_.open.find({e, a});
        if (it != conn_.open.end())
            it->second.erase(key);
    }

    void transaction(Rec const& r, std::uint8_t type) {
        std::uint64_t const e = r.entity.value();
        auto it = conn_.open.find({e, r.attr});
        if (type == StreamAdapter::attrTransactionBegin) {
            std::set<std::string>& marked = conn_.open[{e, r.attr}];
            // Begins from an empty set, so marks left by an unfinished transfer do not mix with
            // the new ones.
            marked.clear();
            for (auto k = entries.lower_bound({e, r.attr, ""});
                 k != entries.end() && std::get<0>(k->first) == e &&
                 std::get<1>(k->first) == r.attr;
                 ++k)
                if (!std::get<2>(k->first).empty())
                    marked.insert(std::get<2>(k->first));
        } else if (it == conn_.open.end()) {
            if (type == StreamAdapter::attrTransactionEnd)
                ++endsWithoutBegin;
        } else {
            // With elements 1, 2 and 3 at the begin and records for 1 and 3 since, only 2 is still
            // marked and goes. A marker that is neither begin nor end closes the transaction
            // without removing anything.
            if (type == StreamAdapter::attrTransactionEnd)
                for (std::string const& k : it->second)
                    entries.erase({e, r.attr, k});
            conn_.open.erase(it);
        }
    }

    void instantiate(Rec const& r, Row const& row, Reader& in) {
        if (row.kind != K::children)
            return fail(r, "an instantiating record of a collection of values");
        auto const [a, key] = args(row.child, in);
        // The child's identifier: its difference from the parent's, ZigZag.
        std::uint64_t const z = in.varint();
        // Even numbers are differences upwards, odd ones downwards: 4 gives 2, and 3 gives 1 ^ -1
        // = -2. The unsigned addition then wraps to the right result for a negative difference
        // too.
        std::int64_t const delta =
            static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
        std::uint64_t const child = r.entity.value() + static_cast<std::uint64_t>(delta);
        // The mark comes off even if the child is already known, or the end of the transfer would
        // remove an element that was just sent again.
        touched(r.entity.value(), r.attr, key);
        announced({r.entity.value(), r.attr, key}, child, row.child, a);
        // Then its state: 0 (it follows apart), or its count of items plus
        // one and the items.
        if (std::uint64_t const n = in.varint(); n != 0)
            wholeState(r, child, in, n - 1);
    }

    // An entity's whole state, to the payload's end: items of (delta << 3 |
    // kind, value); what it does not name is at its default, a collection it
    // names apart begins its transfer.
    void wholeState(Rec const& r, std::uint64_t e, Reader& in, std::uint64_t count) {
        // The entity must have a type entry: apply() has checked it, and instantiate() has just
        // announced it.
        std::string const type = *typeOf(e);
        // Items are gathered before any entry is changed, so a malformed or short state leaves the
        // entity's attributes as they were.
        std::map<int, std::pair<int, std::string>> items;  // attribute: kind, value
        int attr = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t const key = in.varint();
            int const kind = static_cast<int>(key & 7);
            // The upper bits are the step from the previous attribute: 48 gives attribute 6 of
            // kind 0, then 2020 gives 252 more, attribute 258, of kind 4. A step of 0 would name
            // an attribute twice.
            if ((key >> 3) == 0)
                return fail(r, "state items that do not ascend");
            attr += static_cast<int>(key >> 3);
            Row const* row = rowOf(type, attr);
            std::string v;
            // The kind alone fixes the length of the value, so an attribute without a row can
            // still be read past; it is then dropped without an error. The row only decides how
            // the bytes are written as text.
            switch (kind) {
                case 0:
                    v = row && row->kind == K::boolean ? in.boolean() : std::to_string(in.u8());
                    break;
                case 1: v = std::to_string(in.be(2)); break;
                case 2:
                    // Enumerations are signed: FF FF FF FF becomes -1 for one and 4294967295 for
                    // any other attribute.
                    v = std::to_string(row && row->kind == K::enumeration
                                           ? static_cast<std::int32_t>(in.be(4))
                                           : static_cast<std::int64_t>(in.be(4)));
                    break;
                case 3:
                    v = row && row->kind == K::reference ? ref(in.be(8)) : std::to_string(in.be(8));
                    break;
                case 4: v = in.str(); break;
                // No value follows. For a value attribute this keeps the present entry instead of
                // resetting it, as the check against 5 below shows.
                case 5: break;
                default: return fail(r, "a state item of an unknown kind");
            }
            if (row)
                items[attr] = {kind, v};
        }
        for (Row const& row : rowsOf(type)) {
            auto it = items.find(row.id);
            bool const collection =
                row.kind == K::children || row.kind == K::commands || row.kind == K::ports;
            if (collection) {
                if (it != items.end()) {
                    // transaction() takes entity and attribute from the record, so a copy is
                    // pointed at this collection. Its elements stay, marked, until their own
                    // records and the end marker arrive.
                    Rec begin = r;
                    begin.entity = EntityId::ofValue(e);
                    begin.attr = row.id;
                    transaction(begin, StreamAdapter::attrTransactionBegin);
                    continue;
                }
                // A collection the state does not name is empty: its open transaction is dropped
                // and its elements are removed at once.
                conn_.open.erase({e, row.id});
                entries.erase(entries.lower_bound({e, row.id, ""}),
                              entries.lower_bound({e, row.id + 1, ""}));
                continue;
            }
            if (it == items.end()) {
                entries[{e, row.id, ""}] = row.kind == K::reference ? "null"
                                           : row.kind == K::string  ? ""
                                                                    : "0";
            } else if (it->second.first != 5) {
                // The reference is reported but stored all the same, as in set().
                if (row.kind == K::reference && it->second.second != "null" &&
                    !typeOf(idOf(it->second.second)))
                    fail(r, "a reference to an entity never announced");
                entries[{e, row.id, ""}] = it->second.second;
            }
        }
    }

    void removal(Rec const& r, Row const& row, Reader& in) {
        std::string key;
        switch (row.kind) {
            case K::children:
                // The key must be spelled as args() and set() spell it, or nothing is found to
                // erase: a pin by its number, other children by name.
                key = std::string(row.child) == "Inventory::GpioPin" ? std::to_string(in.u8())
                                                                     : in.str();
                break;
            case K::ports: key = std::to_string(in.u8()); break;
            case K::commands: key = std::to_string(in.be(4)); break;
            default: return fail(r, "a removal of a value");
        }
        // The attribute is negative here, while entries and open transactions use the positive
        // number. Only the parent's element is erased, and a key that is not there is no error.
        touched(r.entity.value(), -r.attr, key);
        entries.erase({r.entity.value(), -r.attr, key});
    }

    void set(Rec const& r, Row const& row, Reader& in) {
        std::uint64_t const e = r.entity.value();
        std::string v;
        // Single values leave the switch and are stored under the empty key at the end; elements
        // of collections are stored under their own key and return from their case.
        switch (row.kind) {
            case K::boolean: v = in.boolean(); break;
            case K::u8: v = std::to_string(in.u8()); break;
            case K::u16: v = std::to_string(in.be(2)); break;
            case K::enumeration: v = std::to_string(static_cast<std::int32_t>(in.be(4))); break;
            case K::reference: {
                // Identifier 0 is the null reference and needs no announced entity.
                std::uint64_t const id = in.be(8);
                if (id && !typeOf(id))
                    fail(r, "a reference to an entity never announced");
                v = ref(id);
                break;
            }
            case K::string: {
                // A string may come in pieces, each with the total, its offset and its bytes:
                // total 5 as "abc" at 0, then "de" at 3. The entry keeps its old text until the
                // last piece is in.
                std::size_t const total = static_cast<std::size_t>(in.varint());
                std::size_t const offset = static_cast<std::size_t>(in.varint());
                std::string const piece = in.bytes(static_cast<std::size_t>(in.varint()));
                InProgress& s = conn_.strings[{e, r.attr}];
                // Offset 0 starts over and discards whatever an unfinished transfer had gathered.
                if (offset == 0)
                    s = InProgress{total, {}};
                else if (offset != s.bytes.size() || total != s.total)
                    return fail(r, "a piece that does not continue its string");
                // An empty piece is in order only when the offset equals the total, as for the
                // empty string, where both are 0.
                if (piece.empty() && offset != total)
                    fail(r, "an empty piece of a string with bytes left");
                s.bytes += piece;
                if (s.bytes.size() > total)
                    return fail(r, "a string longer than its total");
                if (s.bytes.size() < total)
                    return;
                // Copied before the erase, since s refers to the element that the next line
                // destroys.
                v = s.bytes;
                conn_.strings.erase({e, r.attr});
                break;
            }
            case K::ports: {
                std::string const key = std::to_string(in.u8());
                touched(e, r.attr, key);
                entries[{e, r.attr, key}] = std::to_string(in.u8());
                return;
            }
            case K::commands: {
                std::string const key = std::to_string(in.be(4));
                // The text repeats the key in front of the three numbers that follow it: 7, 1, 0,
                // 3 is stored as "7,1,0,3" under the key "7".
                std::string c = key;
                for (int i = 0; i < 3; ++i)
                    c += "," + std::to_string(in.be(4));
                touched(e, r.attr, key);
                entries[{e, r.attr, key}] = c;
                return;
            }
            case K::children: return fail(r, "a set record of a collection of children");
        }
        entries[{e, r.attr, ""}] = v;
    }
};

}  // namespace replication_test
