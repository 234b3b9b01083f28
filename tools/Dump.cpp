// Records are read with the runtime's decoder (Zel::NboAttrLog::RecordStream),
// their payloads through the type registry: the entity's type gives the
// attribute of the record's identifier, the attribute's kind the layout (a
// scalar's value, a string's piece, a map's key and value, a collection's key,
// an instantiating record's element arguments and the child's identifier), and
// the value types the items: the built-in numbers, bools and strings by their
// widths, an entity by its identifier, a value type with constructor arguments
// as those arguments, and any other value type (enumerations, identifiers) as
// an unsigned number of its size, shown by its text form.
#include "tools/Dump.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <unordered_map>

#include "runtime/Builtin.h"
#include "runtime/EntityRef.h"
#include "runtime/GenericValue.h"
#include "runtime/Type.h"
#include "runtime/attrlog/LogFile.h"
#include "runtime/attrlog/Socket.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/Files.h"
#include "tools/InventoryJson.h"
#include "tools/Log.h"
#include "tools/Signals.h"

namespace PcieInventory {

namespace {

using json = nlohmann::json;
using Zel::AttrKind;
using Zel::Ptr;
using Zel::ZelAttr;
using Zel::ZelType;
using Zel::NboAttrLog::DecodedRecord;
using Zel::NboAttrLog::In;
using Zel::NboAttrLog::MsgHeader;
namespace Log = Zel::NboAttrLog;

// The longest path kept for an entity: a hostile stream naming children with
// long names must not make the dump hold their concatenations.
constexpr std::size_t kMaxPath = 4096;
// Value types inside value types: the registry has one level; deeper is
// refused.
constexpr int kMaxValueDepth = 4;

std::string hex(std::span<std::uint8_t const> bytes) {
    return Log::hexText(bytes).str();
}

// JSON text of hostile strings: bytes that are not UTF-8 are replaced, not
// refused.
std::string jsonText(json const& j) {
    // An indent of -1 gives compact JSON without line breaks, so a record stays one line of
    // output. The library's default error handler would throw on bytes that are not UTF-8.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A value read from a record: its text for the line and its JSON.
struct Value {
    // The two forms are kept side by side because they differ: a reference to entity 12 without a
    // known path has the text #12, but the JSON object {"entity": 12, "path": null}.
    std::string text;
    json j;
};
using Arguments = std::vector<std::pair<std::string, Value>>;

// A value as a path component: a string itself, any other value its text.
std::string bare(Value const& v) {
    // A number 7 gives 7 and a string gives its raw characters, without the form that valueToStrep
    // puts in the text. Booleans, null and objects fall through to the text. The caller still has
    // to pass the result through uriComponent.
    return v.j.is_string() ? v.j.get<std::string>() : v.j.is_number() ? v.j.dump() : v.text;
}

// The result points into args, so it holds only while that vector is neither changed nor
// destroyed. Null means that no argument has the name; with duplicates the first one wins.
Value const* argument(Arguments const& args, std::string const& name) {
    for (auto const& [n, v] : args) {
        if (n == name)
            return &v;
    }
    return nullptr;
}

// What one record says, before it becomes a line.
struct Described {
    std::uint64_t offset = 0;
    // Empty when the record's header could not be read.
    std::optional<std::uint64_t> entity;
    std::string path;
    ZelType const* type = nullptr;
    ZelAttr const* attr = nullptr;
    // As the header has it, so negative for a deletion, while attr is looked up by the positive
    // identifier.
    std::optional<Zel::AttributeId> attributeId;
    std::string op;
    std::optional<Value> key;
    std::optional<Value> value;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> piece;  // offset, total
    Arguments arguments;
    std::vector<std::string> types;  // of an orphan
    // A value here makes describe() remember the child with childType and childPath, so that later
    // records about it can be read.
    std::optional<std::uint64_t> child;
    std::string childPath;
    ZelType const* childType = nullptr;
    // An entity's state (a state record, or a child's with its instantiating
    // record): its items, a value or, for one that follows apart, none.
    std::optional<std::vector<std::pair<std::string, std::optional<Value>>>> state;
    // For a handshake this repeats the content of value, since the text line prints detail and the
    // JSON line prints value.
    std::string detail;   // the rest of a runtime record's line
    std::string payload;  // bytes that could not be read, in hexadecimal
    std::string error;
};

// Children's paths name their collection under a type with several.
bool pathNamesCollection(ZelType const* t) {
    // Comparing with attrById counts an attribute only if it is the one the type gives for that
    // identifier, so an entry in the queue that another replaces is left out. With one such
    // collection the children's paths omit its name; from two on they need it to stay distinct.
    int n = 0;
    for (auto const& a : t->attributeQ()) {
        if (Zel::attrKind(*a) == AttrKind::instantiatingCollection && t->attrById(a->id()) == a)
            ++n;
    }
    return n > 1;
}

// Each pair starts with its own blank, so the caller can append the result directly, and no
// arguments give an empty string.
std::string argumentsText(Arguments const& args) {
    std::string s;
    for (auto const& [n, v] : args)
        s += " " + n + "=" + v.text;
    return s;
}

// Needs d.child to be set. The orphan and instantiate readers both set it before they return
// normally.
std::string childText(Described const& d) {
    std::string s = " -> #" + std::to_string(*d.child);
    if (!d.childPath.empty())
        s += " " + Zel::printable(d.childPath);
    return s;
}

// An absent state and an empty one differ: the first adds nothing to the line, the second says
// that every attribute has its default. With items the result looks like " state: a=1 b follows",
// where b has no value in this record.
std::string stateText(Described const& d) {
    if (!d.state)
        return std::string();
    if (d.state->empty())
        return " state: every attribute at its default";
    std::string s = " state:";
    for (auto const& [n, v] : *d.state)
        s += " " + n + (v ? "=" + v->text : std::string(" follows"));
    return s;
}

// Builds the line from left to right: offset, entity, path, then a part chosen by op, then
// leftover bytes and the error. The last else is for "unknown", so a new op needs its own branch
// here or it is printed as one that could not be read.
std::string textLine(Described const& d) {
    std::string s = "@" + std::to_string(d.offset);
    if (d.entity)
        s += " #" + std::to_string(*d.entity);
    // Names and error texts come off the wire: shown escaped.
    if (!d.path.empty())
        s += " " + Zel::printable(d.path);
    // Nothing of the payload was decoded in this case, so the line ends with the reason, after
    // whatever the header gave.
    if (d.op == "rejected")
        return s + " rejected: " + Zel::printable(d.error);
    std::string const label = d.attr          ? d.attr->name().str()
                              : d.attributeId ? "attribute " + std::to_string(*d.attributeId)
                                              : std::string();
    std::string const key = d.key ? "[" + d.key->text + "]" : std::string();
    if (d.op == "handshake") {
        s += " handshake " + d.detail;
    } else if (d.op == "orphan") {
        s += " orphan " + (d.types.empty() ? std::string("?") : d.types.front()) +
             argumentsText(d.arguments) + childText(d);
    } else if (d.op == "instantiate") {
        s += " " + label + key + " instantiate" + argumentsText(d.arguments) + childText(d) +
             stateText(d);
    } else if (d.op == "state") {
        s += stateText(d);
    } else if (d.op == "set") {
        s += " " + label + key;
        if (d.piece)
            s += " piece at " + std::to_string(d.piece->first) + " of " +
                 std::to_string(d.piece->second);
        if (d.value)
            s += " = " + d.value->text;
    } else if (d.op == "delete") {
        s += " " + label + key + " deleted";
    } else if (d.op == "re-send") {
        s += " " + label + key + " re-send request";
        if (d.value)
            s += " " + d.value->text;
    } else if (d.op == "sync-mode") {
        // Reads d.value without a test: syncMode() sets it for every mode, known or not.
        s += " sync mode " + d.value->text;
        if (!d.detail.empty())
            s += " " + d.detail;
    } else if (d.op == "heartbeat") {
        s += " heartbeat";
    } else if (d.op == "begin" || d.op == "end" || d.op == "abort") {
        s += " " + label + " " + d.op;
        if (!d.detail.empty())
            s += " " + d.detail;
    } else {
        s += " " + label;
        if (!d.detail.empty())
            s += " " + d.detail;
        s += ":";
        if (!d.payload.empty())
            s += " " + d.payload;
    }
    // An unknown record has already printed its payload above. For other ops the payload is what
    // was left after the items, or an orphan's arguments that could not be decoded.
    if (d.op != "unknown" && !d.payload.empty())
        s += " (and " + d.payload + ")";
    if (!d.error.empty())
        s += " (" + Zel::printable(d.error) + ")";
    return s;
}

// The fields from offset to op are on every line, with null where there is nothing to say; the
// later ones appear only when they hold something. The json type used here sorts its keys, so the
// order of these assignments does not show in the output.
std::string jsonLine(Described const& d) {
    json j = json::object();
    j["offset"] = d.offset;
    j["entity"] = d.entity ? json(*d.entity) : json(nullptr);
    j["path"] = d.path.empty() ? json(nullptr) : json(d.path);
    j["type"] = d.type ? json(d.type->displayName().str()) : json(nullptr);
    j["attribute"] = d.attr ? json(d.attr->name().str()) : json(nullptr);
    j["attributeId"] = d.attributeId ? json(*d.attributeId) : json(nullptr);
    j["op"] = d.op;
    if (d.key)
        j["key"] = d.key->j;
    if (d.value)
        j["value"] = d.value->j;
    if (d.piece)
        j["piece"] = {{"offset", d.piece->first}, {"total", d.piece->second}};
    if (!d.types.empty())
        j["types"] = d.types;
    if (!d.arguments.empty()) {
        // args refers to the object inside j, so the loop fills j itself. Names are keys here: if
        // two arguments had the same name, the later one would replace the earlier.
        json& args = j["arguments"] = json::object();
        for (auto const& [n, v] : d.arguments)
            args[n] = v.j;
    }
    if (d.child)
        j["child"] = {{"entity", *d.child},
                      {"path", d.childPath.empty() ? json(nullptr) : json(d.childPath)}};
    if (d.state) {
        // An array, unlike an object, keeps the items in the order of the record.
        json& items = j["state"] = json::array();
        for (auto const& [n, v] : *d.state) {
            items.push_back(v ? json{{"attribute", n}, {"value", v->j}}
                              : json{{"attribute", n}, {"follows", true}});
        }
    }
    // A handshake's detail is already in "value", there split into fields.
    if (!d.detail.empty() && d.op != "handshake")
        j["detail"] = d.detail;
    if (!d.payload.empty())
        j["payload"] = d.payload;
    if (!d.error.empty())
        j["error"] = d.error;
    return jsonText(j);
}

}  // namespace

// What the describer remembers between records. describe() looks up an entity's type and path in
// known and adds the children it reads about, so a record can be decoded by its type only after
// the record that introduced its entity.
struct RecordDescriber::State {
    struct Known {
        // Null for an orphan whose type is not registered here; its later records are then shown
        // as bytes.
        ZelType const* type = nullptr;
        std::string path;
    };
    Log::Settings settings;
    std::unordered_map<std::uint64_t, Known> known;
    // Counts records with op "rejected". A record whose header is good but whose payload does not
    // decode becomes "unknown" and is not counted.
    std::uint64_t rejected = 0;
    // item() recognises the built-in types by comparing these addresses, not by name.
    ZelType const* u8 = Zel::Builtin<unsigned char>::_fwkType();
    ZelType const* u16 = Zel::Builtin<unsigned short>::_fwkType();
    ZelType const* u32 = Zel::Builtin<unsigned int>::_fwkType();
    ZelType const* boolean = Zel::Builtin<bool>::_fwkType();
    ZelType const* string = Zel::Builtin<Zel::String8>::_fwkType();
    ZelType const* name = Zel::Builtin<Zel::Name>::_fwkType();

    bool isText(ZelType const* t) const { return t == string || t == name; }

    void learn(std::uint64_t id, ZelType const* type, std::string path) {
        if (!Zel::EntityId::ofValue(id).isValid())
            return;
        // Bounds the memory a stream can take. At the limit new entities are dropped, and their
        // records are later shown as bytes, while entities already known can still be updated.
        if (known.size() >= settings.maxEntities && !known.count(id))
            return;
        // A path of 4096 bytes is kept, one of 4097 is stored as empty. The type is kept in both
        // cases, so the entity's records still decode; only its path and those of children created
        // under it are left out.
        known[id] = Known{type, path.size() <= kMaxPath ? std::move(path) : std::string()};
    }

    Value reference(std::uint64_t id) const {
        // Identifier 0 stands for no entity: the text None and a JSON null rather than an object.
        if (id == 0)
            return {"None", nullptr};
        auto it = known.find(id);
        std::string const path = it == known.end() ? std::string() : it->second.path;
        // Appended rather than `"#" + std::to_string(id)`: GCC 12 warns falsely
        // (-Wrestrict) of the insertion at the front.
        Value v{std::string("#").append(std::to_string(id)), json::object()};
        if (!path.empty())
            v.text += " " + path;
        v.j["entity"] = id;
        v.j["path"] = path.empty() ? json(nullptr) : json(path);
        return v;
    }

    static Value text(Zel::String8 const& s) { return {Zel::valueToStrep(s).str(), s.str()}; }

    static Value ofGeneric(Ptr<Zel::GenericIf> const& g) {
        // The text and the JSON come from the same generic value. scalarJsonText gives JSON text,
        // which is parsed so that a number stays a number in the output instead of becoming a
        // string.
        return {g->strRep().str(), json::parse(scalarJsonText(g.ptr()))};
    }

    // One item of type t at the cursor.
    Value item(In& in, ZelType const* t, int depth) const {
        // The built-in types come first, as each has its own reader. What remains must be an
        // entity, a value type with constructor arguments, or a value type read by its size. The
        // code after each formatError call relies on that call not returning.
        if (t == u8)
            return ofGeneric(Zel::genericValue(in.nextU8(), true));
        if (t == u16)
            return ofGeneric(Zel::genericValue(in.nextU16(), true));
        if (t == u32)
            return ofGeneric(Zel::genericValue(in.nextU32(), true));
        if (t == boolean)
            return ofGeneric(Zel::genericValue(in.nextbool(), true));
        if (isText(t))
            return text(in.nextString());
        if (t->isEntity())
            return reference(in.nextU64());
        if (!t->isValueType())
            in.formatError("no wire form is known for " + t->displayName());
        if (!t->constructorArgNames().empty()) {
            // A value at the top has depth 0 and each level of arguments adds one, so composite
            // values decode at depths 0 to 3 and are refused at 4. The recursion is thereby
            // bounded.
            if (depth >= kMaxValueDepth)
                in.formatError("values nested too deep");
            Arguments const args =
                arguments(in, t->constructorArgNames(), t->constructorArgTypes(), depth + 1);
            Value v{"{", json::object()};
            for (auto const& [n, a] : args) {
                // The text starts as "{", so a size above 1 means that an argument has been
                // written and a comma is due. Two arguments give a form such as {a: 1, b: 2}.
                v.text += (v.text.size() > 1 ? ", " : "") + n + ": " + a.text;
                v.j[n] = a.j;
            }
            v.text += "}";
            return v;
        }
        std::uint32_t n = 0;
        // The size decides how many bytes are taken, so a size other than 1, 2 or 4 has to be
        // refused: a guess would put the cursor out of step with the items that follow.
        switch (t->size()) {
            case 1: n = in.nextU8(); break;
            case 2: n = in.nextU16(); break;
            case 4: n = in.nextU32(); break;
            default: in.formatError("no wire form is known for " + t->displayName());
        }
        try {
            // The type's own conversion from text turns the number into a value that can print its
            // name. It throws for a number the type does not accept, which the handler turns back
            // into the plain number.
            return ofGeneric(t->genericIf(Zel::String8(std::to_string(n)), true));
        } catch (Zel::Exception const&) {
            // A value the type does not name (an enumerator of a newer peer):
            // its number.
            return {std::to_string(n), n};
        }
    }

    Arguments arguments(In& in, std::vector<Zel::String8> const& names,
                        std::vector<Zel::String8> const& types, int depth) const {
        Arguments args;
        // The record holds the values alone, in the order in which the type declares its
        // arguments, so names and types must be walked in step. The loop ends with the shorter
        // list.
        for (std::size_t i = 0; i < names.size() && i < types.size(); ++i) {
            Ptr<ZelType const> t = ZelType::typeNode(types[i].str());
            // Without the type the length of its value is unknown, and nothing after it could be
            // located. The whole record is therefore given up.
            if (!t)
                in.formatError("an argument of a type that is not registered: " + types[i]);
            args.emplace_back(names[i].str(), item(in, t.ptr(), depth));
        }
        return args;
    }

    // A string attribute's piece.
    void piece(In& in, Described& d) const {
        // The order is total length, offset, then the length of this piece, followed by its bytes.
        std::uint64_t const total = in.nextVarint();
        std::uint64_t const offset = in.nextVarint();
        std::uint64_t const count = in.nextVarint();
        // Written as a subtraction because offset + count could overflow; the first test keeps
        // total - offset from wrapping. With total 10 and offset 8, a count of 2 fits and 3 is
        // refused.
        if (offset > total || count > total - offset)
            in.formatError("a piece that does not fit its string");
        auto const bytes = in.nextBytes(static_cast<std::size_t>(count));
        std::string_view const view(reinterpret_cast<char const*>(bytes.data()), bytes.size());
        // Strings are UTF-8, as the mirror reads them; a piece may cut a
        // character at either end, where the bytes on the other side of the cut
        // are not in this record.
        std::size_t skip = 0;
        // A UTF-8 character has at most three continuation bytes, those of the form 10xxxxxx. If a
        // character C3 A9 is cut after C3, the next piece starts with A9, which is skipped. At
        // offset 0 nothing can have been cut, so a continuation byte there is an error.
        while (offset != 0 && skip < 3 && skip < view.size() &&
               (static_cast<unsigned char>(view[skip]) & 0xc0) == 0x80)
            ++skip;
        Zel::Utf8Scan scan;
        // A character may be incomplete at the end of a piece, but not at the end of the string,
        // hence the test of offset + count against total. The sum cannot overflow after the check
        // above.
        if (!scan.feed(view.substr(skip)) || (offset + count == total && !scan.complete()))
            in.formatError("a string that is not UTF-8");
        // The value holds the skipped bytes too. In JSON a half character at either end comes out
        // as the replacement character.
        d.value = text(Zel::String8(view));
        // Stays unset when the record carries the whole string, which includes the empty one with
        // 0, 0 and 0.
        if (offset != 0 || count != total)
            d.piece = std::make_pair(offset, total);
    }

    void handshake(In& in, Described& d) const {
        d.op = "handshake";
        // These four reads follow the order on the wire and must not be rearranged.
        std::uint32_t const version = in.nextU32();
        Zel::String8 const peer = in.nextString();
        std::uint8_t const role = in.nextU8();
        std::uint8_t const side = in.nextU8();
        char const* roleName = role == 0 ? "writable" : role == 1 ? "read-only" : "unknown";
        d.detail = "version " + std::to_string(version) + " name " + Zel::valueToStrep(peer).str() +
                   " role " + roleName + " side " + std::to_string(side);
        // The text line uses detail; this value exists for its JSON, where scripts get the fields
        // apart.
        d.value = Value{
            d.detail,
            json{{"version", version}, {"name", peer.str()}, {"role", roleName}, {"side", side}}};
    }

    void orphan(In& in, Described& d) const {
        d.op = "orphan";
        // The sections must come as 1, 3 and 4: type names, constructor arguments, entity
        // identifier.
        if (in.nextPayloadSection() != 1)
            in.formatError("an orphan record without its type names first");
        // The list of names has no count and ends at the next section mark. The first name is the
        // one used to decode the arguments.
        while (in.remaining() && !in.atPayloadSection())
            d.types.push_back(in.nextTypeId().name().str());
        if (d.types.empty())
            in.formatError("an orphan record without a type name");
        if (in.nextPayloadSection() != 3)
            in.formatError("an orphan record without its constructor arguments");
        Ptr<ZelType const> t = ZelType::typeNode(d.types.front());
        if (t) {
            d.arguments = arguments(in, t->constructorArgNames(), t->constructorArgTypes(), 0);
        } else {
            // Arguments of a type this side does not know: the identifier
            // section is the payload's last ten bytes.
            if (in.remaining() < 10)
                in.formatError("an orphan record without its entity identifier");
            // With 25 bytes left, 15 are shown in hexadecimal and the last ten stay for the reads
            // below, so the identifier is still learned.
            d.payload = hex(in.nextBytes(in.remaining() - 10));
        }
        if (in.nextPayloadSection() != 4)
            in.formatError("an orphan record without its entity identifier");
        d.child = in.nextEntityId().value();
        d.childType = t.ptr();
        // An orphan has no parent in the record, so its path starts at the root, as /name. If the
        // type is unknown or has no argument called "name", the path stays empty.
        if (Value const* n = argument(d.arguments, "name"))
            d.childPath = "/" + Zel::uriComponent(bare(*n));
    }

    // The count items of an entity's state. An attribute the type does not
    // name is shown by its number, its bytes in hexadecimal.
    void stateItems(In& in, std::uint64_t count, ZelType const* t, Described& d) const {
        using Kind = Zel::NboAttrLog::StateItemKind;
        // Indexed by the item's kind, so the fixed-width kinds must be numbered 0 to 3 in this
        // order.
        static constexpr std::size_t kFixed[] = {1, 2, 4, 8};
        // Done before the loop so that a count of 0 gives an empty state rather than none;
        // stateText() tells the two apart.
        d.state.emplace();
        Zel::AttributeId attr = 0;
        // Each item takes at least one byte for its key, so a larger count cannot be honest and is
        // refused before anything is stored.
        if (count > in.remaining())
            in.formatError("a state of more items than bytes");
        for (std::uint64_t i = 0; i < count; ++i) {
            // The low three bits are the kind, the rest is the distance from the previous
            // attribute identifier. After attribute 256 a key of 10 means kind 2, four bytes, and
            // distance 1, so attribute 257.
            std::uint64_t const key = in.nextVarint();
            auto const kind = static_cast<Kind>(key & 7);
            if ((key & 7) >= Zel::NboAttrLog::kStateItemKinds)
                in.formatError("a state item of kind " + std::to_string(key & 7));
            // A distance of 0 would repeat an attribute, so identifiers rise strictly. The second
            // test keeps the addition below from going past INT32_MAX.
            if ((key >> 3) == 0 || (key >> 3) > static_cast<std::uint64_t>(INT32_MAX - attr))
                in.formatError("state items that do not ascend");
            attr += static_cast<Zel::AttributeId>(key >> 3);
            Ptr<ZelAttr const> const a = t ? t->attrById(attr) : nullptr;
            std::string const label = a ? a->name().str() : "attribute " + std::to_string(attr);
            // Such an item is a key without a value: the attribute's value follows in a record of
            // its own.
            if (kind == Kind::apart) {
                d.state->emplace_back(label, std::nullopt);
                continue;
            }
            std::size_t const n = kind == Kind::bytes ? 0 : kFixed[static_cast<std::size_t>(kind)];
            // The kind alone tells how long the value is, so an attribute unknown here can be
            // stepped over and the items after it still read.
            if (!a) {
                auto const bytes =
                    kind == Kind::bytes ? in.nextBytes(in.nextVarint()) : in.nextBytes(n);
                d.state->emplace_back(label, Value{hex(bytes), hex(bytes)});
                continue;
            }
            // The kind on the wire must agree with the attribute's type before anything is read.
            // item() takes as many bytes as the type says, so a mismatch would shift all items
            // after it.
            AttrKind const ak = Zel::attrKind(*a);
            if (ak == AttrKind::entityReference && kind == Kind::eight)
                d.state->emplace_back(label, reference(in.nextU64()));
            else if (kind == Kind::bytes && isText(a->valueType()))
                d.state->emplace_back(label, text(in.nextString()));
            else if (kind != Kind::bytes && a->valueType() && a->valueType()->size() == n)
                d.state->emplace_back(label, item(in, a->valueType(), 0));
            else
                in.formatError("a state item of " + label + " of kind " + std::to_string(key & 7));
        }
    }

    void instantiate(In& in, MsgHeader const& h, Described& d) const {
        d.op = "instantiate";
        ZelAttr const& a = *d.attr;
        // The element's arguments come first, then the child's identifier, then its state.
        d.arguments =
            arguments(in, a.elementConstructorArgNames(), a.elementConstructorArgTypes(), 0);
        d.child = in.nextChildEntityId(h.entityId).value();
        d.childType = a.valueType();
        // The number is the item count plus one: 1 is a state without items, 4 one with three. The
        // constant kChildStateApart instead says that the state comes in a separate record.
        if (std::uint64_t const n = in.nextVarint(); n != Log::kChildStateApart)
            stateItems(in, n - 1, d.childType, d);
        if (Value const* k = argument(d.arguments, a.keyMemberName().str()))
            d.key = *k;
        // The name comes from the key or from an argument called "name", as the attribute says. A
        // child of /a with the name 3 in collection c becomes /a/c/3 if the parent's type has
        // several collections, otherwise /a/3. Without a parent path or a name the path stays
        // empty.
        Value const* n =
            a.elementNameFromKey() ? (d.key ? &*d.key : nullptr) : argument(d.arguments, "name");
        if (n && !d.path.empty()) {
            d.childPath = d.path;
            if (pathNamesCollection(d.type))
                d.childPath += "/" + Zel::uriComponent(a.name().str());
            d.childPath += "/" + Zel::uriComponent(bare(*n));
        }
    }

    // An attribute's record of the entity's type.
    void attribute(In& in, MsgHeader const& h, Described& d) const {
        ZelAttr const& a = *d.attr;
        AttrKind const kind = Zel::attrKind(a);
        bool const collection = kind == AttrKind::instantiatingCollection ||
                                kind == AttrKind::valueCollection || kind == AttrKind::valueMap;
        bool const resend = h.opcode == Log::kOpResendRequest;
        if (h.opcode != Log::kOpAttribute && h.opcode != Log::kOpInstantiate && !resend)
            in.formatError("an unknown opcode " + std::to_string(h.opcode));
        if (h.attrId < 0 || (resend && collection)) {
            // A deletion, or the re-send request of one key: the key.
            if (!collection)
                in.formatError("a deletion of an attribute that is no collection");
            d.op = resend ? "re-send" : "delete";
            // A collection without a key type is keyed by its values, so the value type is read
            // instead.
            d.key = item(in, a.keyType() ? a.keyType() : a.valueType(), 0);
            return;
        }
        if (h.opcode == Log::kOpInstantiate) {
            if (kind != AttrKind::instantiatingCollection)
                in.formatError(
                    "an instantiating record of an attribute that is no "
                    "instantiating collection");
            instantiate(in, h, d);
            return;
        }
        d.op = resend ? "re-send" : "set";
        switch (kind) {
            case AttrKind::entityReference: d.value = reference(in.nextU64()); return;
            case AttrKind::valueCollection: {
                Value v = item(in, a.valueType(), 0);
                // No separate key is in the record: it is a member of the value itself, and is
                // copied from there so that the line can show it in brackets.
                if (v.j.is_object() && v.j.contains(a.keyMemberName().str())) {
                    json const& k = v.j[a.keyMemberName().str()];
                    d.key = Value{k.is_string() ? k.get<std::string>() : k.dump(), k};
                }
                d.value = std::move(v);
                return;
            }
            case AttrKind::valueMap:
                // The key precedes the value on the wire, so these two statements cannot be
                // swapped.
                d.key = item(in, a.keyType(), 0);
                d.value = item(in, a.valueType(), 0);
                return;
            case AttrKind::instantiatingCollection:
                in.formatError("a set record of an instantiating collection");
            default: break;
        }
        if (isText(a.valueType())) {
            // A re-send request for a string may have an empty payload. It is then shown without a
            // value; piece() would fail on it.
            if (!(resend && in.remaining() == 0))
                piece(in, d);
            return;
        }
        d.value = item(in, a.valueType(), 0);
    }

    static void syncMode(In& in, Described& d) {
        std::uint32_t const mode = in.nextU32();
        static char const* const names[] = {"normal", "synced", "resync"};
        d.op = "sync-mode";
        d.value = mode < 3 ? Value{names[mode], names[mode]} : Value{std::to_string(mode), mode};
        // The version is optional. Fewer than eight bytes are left unread here, and describe()
        // then reports them as surplus.
        if (in.remaining() >= 8)
            d.detail = "version " + std::to_string(in.nextU64());
    }

    void body(In& in, MsgHeader const& h, Described& d) const {
        // The entity is tested first, since the connection's records have layouts of their own.
        // For other entities the markers for transactions, sync mode and state are tested before
        // the type's attributes. Whatever matches no branch that returns reaches the end and is
        // shown as bytes.
        if (h.entityId == Zel::EntityId::connection()) {
            if (h.attrId == Log::kAttrHandshake) {
                handshake(in, d);
                return;
            }
            if (h.attrId == Log::kAttrOrphan) {
                orphan(in, d);
                return;
            }
            if (h.attrId == Log::kAttrHeartbeat && h.opcode == Log::kOpAttribute &&
                in.remaining() == 0) {
                d.op = "heartbeat";
                return;
            }
            // A publisher of no root says its copy is whole to the connection.
            if (h.attrId == Log::kAttrSyncMode && h.opcode == Log::kOpAttribute) {
                syncMode(in, d);
                return;
            }
        } else if (h.opcode == Log::kOpTransaction) {
            std::uint8_t const type = in.nextU8();
            // The argument may be left out, which reads the same as 0 and is not shown.
            std::uint32_t const arg = in.remaining() != 0 ? in.nextU32() : 0;
            static char const* const names[] = {"begin", "abort", "end"};
            // Must stay ahead of the lookup in names, which has three entries.
            if (type > 2)
                in.formatError("a transaction marker of type " + std::to_string(type));
            d.op = names[type];
            if (arg != 0)
                d.detail = "argument " + std::to_string(arg);
            return;
        } else if (h.attrId == Log::kAttrSyncMode && h.opcode == Log::kOpAttribute) {
            syncMode(in, d);
            return;
        } else if (h.attrId == Log::kAttrEntityState && h.opcode == Log::kOpAttribute && d.type) {
            d.op = "state";
            stateItems(in, in.nextVarint(), d.type, d);
            return;
        } else if (d.attr && h.attrId != Log::kAttrExtensionWrapper &&
                   h.attrId != -Log::kAttrExtensionWrapper) {
            attribute(in, h, d);
            return;
        }
        // Nothing this side knows how to read: the bytes.
        d.op = "unknown";
        if (h.attrId == Log::kAttrExtensionWrapper || h.attrId == -Log::kAttrExtensionWrapper)
            d.detail = "extension wrapper";
        else if (!d.type && !(h.entityId == Zel::EntityId::connection()))
            d.detail = "of an entity not named before";
        // Taking every remaining byte also keeps describe() from reporting a surplus for this
        // record.
        d.payload = hex(in.nextBytes(in.remaining()));
    }

    Described describe(DecodedRecord const& r) {
        Described d;
        d.offset = r.offset;
        if (!r.headerRead) {
            d.op = "rejected";
            d.error = r.error.str();
            return d;
        }
        MsgHeader const& h = r.header;
        d.entity = h.entityId.value();
        d.attributeId = h.attrId;
        if (auto it = known.find(h.entityId.value()); it != known.end()) {
            d.type = it->second.type;
            d.path = it->second.path;
        }
        // A deletion has the negated identifier: -5 looks up attribute 5.
        if (d.type)
            d.attr = d.type->attrById(h.attrId < 0 ? -h.attrId : h.attrId).ptr();
        if (!r.error.empty()) {
            d.op = "rejected";
            d.error = r.error.str();
            return d;
        }
        Ptr<In> in = Log::payloadIn(r, settings);
        try {
            body(*in, h, d);
            // The items were read in full, so the record keeps its op and values, and the surplus
            // is added in hexadecimal with an error text. This does not count as a rejection.
            if (std::size_t const left = in->remaining()) {
                d.payload = hex(in->nextBytes(left));
                d.error = std::to_string(left) + " byte" + (left == 1 ? "" : "s") +
                          " more than the record's items";
            }
        } catch (Zel::Exception const& e) {
            // Starts from a fresh object so that fields filled before the error do not appear as
            // if they were sound. What came from the header is copied, the whole payload is shown,
            // and a child from such a record is not learned.
            Described bad;
            bad.offset = d.offset;
            bad.entity = d.entity;
            bad.path = d.path;
            bad.type = d.type;
            bad.attr = d.attr;
            bad.attributeId = d.attributeId;
            bad.op = "unknown";
            bad.payload = hex(r.payload());
            bad.error = e.text().str();
            return bad;
        }
        // Comes last, so a child is remembered only after its record has been read without an
        // exception.
        if (d.child)
            learn(*d.child, d.childType, d.childPath);
        return d;
    }
};

RecordDescriber::RecordDescriber(Log::Settings const& settings) : state_(new State) {
    state_->settings = settings;
}

RecordDescriber::~RecordDescriber() = default;

// Call it once per record and in stream order: each call may add an entity that later records
// depend on, and each rejected record raises the count.
std::string RecordDescriber::line(DecodedRecord const& r, bool json) {
    Described const d = state_->describe(r);
    if (d.op == "rejected")
        ++state_->rejected;
    return json ? jsonLine(d) : textLine(d);
}

std::uint64_t RecordDescriber::rejected() const noexcept {
    return state_->rejected;
}

// An empty result means that the entity is not known, or that it is known without a path.
std::string RecordDescriber::path(std::uint64_t entity) const {
    auto it = state_->known.find(entity);
    return it == state_->known.end() ? std::string() : it->second.path;
}

// ---- The command

int dump(DumpRequest const& request, std::ostream& out, std::ostream& err) {
    Log::Settings const settings;
    RecordDescriber describer(settings);
    Log::RecordStream stream(settings);
    std::uint64_t shown = 0;
    // Shows what is whole; false once --records records are out.
    auto drain = [&] {
        // Runs until the stream has no further whole record; a frame that has arrived in part
        // waits for the next bytesAppend.
        for (DecodedRecord r; stream.next(r);) {
            out << describer.line(r, request.json) << '\n';
            // A limit of 0 means no limit. With a limit of 3 the third record is still printed,
            // then the result is false.
            if (request.records && ++shown >= request.records) {
                out.flush();
                return false;
            }
        }
        // Flushed after each batch, so that a reader of a live connection sees the records as they
        // arrive.
        out.flush();
        return true;
    };

    if (!request.log.empty()) {
        InputFile file(request.log);
        if (!file.ok()) {
            Logger(err).error(file.error());
            return 2;
        }
        std::istream& in = file.stream();
        bool more = true;
        Zel::String8 const unreadable =
            Log::logFileRead(in, [&](std::span<std::uint8_t const> bytes) {
                // Returning false from here asks logFileRead to stop once enough records are out.
                stream.bytesAppend(bytes);
                return more = drain();
            });
        // Reaching the limit is a success whatever follows in the file. It has to come before the
        // checks below, because the stream may then still hold bytes that were not shown.
        if (!more)
            return 0;
        if (!unreadable.empty()) {
            Logger(err).error(file.name(), ": ", unreadable);
            return 2;
        }
        if (!stream.stop().empty()) {
            Logger(err).error(file.name(), ": ", Zel::printable(stream.stop().view()));
            return 2;
        }
        // Bytes left at the end of the file belong to a frame that was cut off. The whole records
        // before it have been printed by now; the status still becomes 2.
        if (stream.bytesWaiting()) {
            Logger(err).error(file.name(), ": the log ends inside the frame at byte ",
                              stream.bytesRead());
            return 2;
        }
        if (describer.rejected()) {
            Logger(err).error(file.name(), ": ", describer.rejected(), " records rejected");
            return 2;
        }
        return 0;
    }

    Dialing dialing;
    try {
        // An address or option that cannot be used gives status 2, while a failure to connect, or
        // later on the connection, gives 1.
        dialing = clientDialing(request.connect, request.connection);
    } catch (UsageError const& e) {
        Logger(err).error(e.what());
        return 2;
    }
    Zel::SocketAddress const& address = dialing.address;
    Zel::SocketSettings& connection = dialing.settings;
    Zel::EventLoop loop;
    connection.localName = Zel::Name("pcie-inventory dump");
    // The connection gets the same settings as the describer and the stream, so the same limits
    // apply to all three.
    connection.attrLog = settings;
    Ptr<Zel::SocketConnection> c;
    try {
        c = Zel::SocketConnection::connectTo(loop, address, connection);
    } catch (Zel::Exception const& e) {
        Logger(err).error(e.text());
        return 1;
    }
    bool more = true;
    c->receiveTapIs([&](std::span<std::uint8_t const> bytes) {
        // Bytes are handed over even after the limit is reached, but no more lines are printed.
        // The flag also ends the loop below.
        stream.bytesAppend(bytes);
        if (more)
            more = drain();
    });
    SignalScope signals;
    // The half second bounds the wait in one turn, so a stop request is noticed even while the
    // peer sends nothing.
    while (more && !c->isClosed() && !SignalScope::stopRequested())
        loop.runOnce(std::chrono::milliseconds(500));
    // Reaching the limit or being told to stop is a normal end, so it is decided before any error
    // of the stream or connection is looked at.
    if (!more || SignalScope::stopRequested())
        return 0;
    // Reported ahead of the close reason, since it says what in the received bytes ended the
    // decoding.
    if (!stream.stop().empty()) {
        Logger(err).error(about(address.text().view(), Zel::printable(stream.stop().view())));
        return 1;
    }
    if (c->closedCleanly())
        return 0;
    Logger(err).error(about(address.text().view(), Zel::printable(c->closeReason().view())));
    return 1;
}

}  // namespace PcieInventory
