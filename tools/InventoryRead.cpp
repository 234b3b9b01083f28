// The loader is a handler of nlohmann-json's SAX events over a stack of frames,
// one per open JSON object or array, each knowing what its members mean (a root,
// an element of an instantiating collection, a register command of a value
// collection, a list of either, a map of values). An element is made through
// the generic interface as soon as its constructor arguments have been read, a
// value when its object closes. Members that stand before an entity's arguments
// are captured as small documents and replayed as events once the entity is
// made, so that one path applies every member. References are kept and set
// when the whole file has been read.
#include "tools/InventoryJson.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "runtime/EntityRef.h"
#include "runtime/GenericValue.h"
#include "tools/InventoryJsonValues.h"

namespace PcieInventory {

namespace {

using json = nlohmann::ordered_json;
using Zel::AttrKind;
using Zel::GenericIf;
using Zel::Ptr;
using Zel::ZelAttr;
using Zel::ZelType;
using namespace inventory_json;

// What a value of type t must be, for "expected ..." errors.
std::string expectation(ZelType const* t) {
    if (std::uint64_t const max = numberMax(t))
        return "an integer from 0 to " + std::to_string(max);
    if (t == valueTypes().boolean)
        return "true or false";
    if (isTextType(t))
        return "a string";
    if (t->isEntity())
        return "an entity path or null";
    return "a string, the text form of " + t->displayName().str();
}

// ---- reading

// Runs f; an error of the runtime becomes a LoadError at where().
template <class Where, class F>
auto guarded(Where&& where, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (LoadError const&) {
        throw;
    } catch (std::exception const& e) {
        throw LoadError(where(), e.what());
    }
}

// One JSON value as the SAX events give it; objects and arrays only by kind.
struct Value {
    enum class Kind : std::uint8_t { null, boolean, number, negative, fraction, string, other };
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t number = 0;
    std::string text;  // of a string, and the digits of a fraction
};

Value valueOfJson(json const& j) {
    Value v;
    switch (j.type()) {
        case json::value_t::null: break;
        case json::value_t::boolean:
            v.kind = Value::Kind::boolean;
            v.boolean = j.get<bool>();
            break;
        case json::value_t::number_unsigned:
            v.kind = Value::Kind::number;
            v.number = j.get<std::uint64_t>();
            break;
        case json::value_t::number_integer:
            v.kind = j.get<std::int64_t>() < 0 ? Value::Kind::negative : Value::Kind::number;
            v.number = static_cast<std::uint64_t>(j.get<std::int64_t>());
            break;
        case json::value_t::number_float: v.kind = Value::Kind::fraction; break;
        case json::value_t::string:
            v.kind = Value::Kind::string;
            v.text = j.get<std::string>();
            break;
        default: v.kind = Value::Kind::other; break;
    }
    return v;
}

json jsonOfValue(Value&& v) {
    switch (v.kind) {
        case Value::Kind::boolean: return v.boolean;
        case Value::Kind::number: return v.number;
        case Value::Kind::negative: return static_cast<std::int64_t>(v.number);
        case Value::Kind::fraction: return std::strtod(v.text.c_str(), nullptr);
        case Value::Kind::string: return std::move(v.text);
        default: return nullptr;
    }
}

ZelType const* typeNamed(std::string const& name, std::string const& path) {
    Ptr<ZelType const> t = ZelType::typeNode(name);
    if (!t)
        throw LoadError(path, "unknown type '" + name + "'");
    return t.ptr();
}

// A canonical decimal number (no sign, no leading zero) of at most max.
bool readDecimal(std::string_view s, std::uint64_t max, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0'))
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        auto const d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// The generic value of number type t for n.
Ptr<GenericIf> numberOf(ZelType const* t, std::uint64_t n) {
    ValueTypes const& types = valueTypes();
    if (t == types.u8)
        return Zel::genericValue(static_cast<unsigned char>(n));
    if (t == types.u16)
        return Zel::genericValue(static_cast<unsigned short>(n));
    if (t == types.u32)
        return Zel::genericValue(static_cast<unsigned int>(n));
    Inventory::GpioPinId const id(static_cast<std::uint8_t>(n));
    return t->genericIf(static_cast<void const*>(&id), false);
}

// The generic value of type t (a value type) that v stands for.
template <class Where>
Ptr<GenericIf> valueOf(Value& v, ZelType const* t, Where&& where) {
    if (std::uint64_t const max = numberMax(t)) {
        if (v.kind != Value::Kind::number || v.number > max)
            throw LoadError(where(), "expected " + expectation(t));
        return guarded(where, [&] { return numberOf(t, v.number); });
    }
    if (t == valueTypes().boolean) {
        if (v.kind != Value::Kind::boolean)
            throw LoadError(where(), "expected " + expectation(t));
        return Zel::genericValue(v.boolean);
    }
    if (v.kind != Value::Kind::string || t->isEntity())
        throw LoadError(where(), "expected " + expectation(t));
    if (t == valueTypes().string)
        return Zel::genericValue(Zel::String8(std::move(v.text)));
    if (t == valueTypes().name)
        return Zel::genericValue(Zel::Name(std::move(v.text)));
    return guarded(where, [&] { return t->genericIf(Zel::String8(v.text), false); });
}

// The key of a map of values from a JSON member name: a number by its decimal
// digits, any other value as the member name's string.
template <class Where>
Ptr<GenericIf> keyOf(std::string const& key, ZelType const* t, Where&& where) {
    if (std::uint64_t const max = numberMax(t)) {
        std::uint64_t n = 0;
        if (!readDecimal(key, max, n))
            throw LoadError(where(), "expected " + expectation(t));
        return guarded(where, [&] { return numberOf(t, n); });
    }
    Value v;
    v.kind = Value::Kind::string;
    v.text = key;
    return valueOf(v, t, where);
}

// The types whose instances a file can make: the roots (entity types with a
// default collection) and, from them, the elements of every instantiating
// collection.
struct FileTypes {
    std::vector<ZelType const*> roots;
    std::vector<ZelType const*> made;

    FileTypes() {
        for (auto const& t : ZelType::typeNodes()) {
            if (t->isEntity() && t->defaultCollection())
                roots.push_back(t.ptr());
        }
        made = roots;
        for (std::size_t i = 0; i < made.size(); ++i) {
            for (auto const& a : made[i]->attributeQ()) {
                ZelType const* e = a->valueType();
                if (Zel::attrKind(*a) == AttrKind::instantiatingCollection && e &&
                    std::find(made.begin(), made.end(), e) == made.end()) {
                    made.push_back(e);
                }
            }
        }
    }
    bool isRoot(ZelType const* t) const {
        return std::find(roots.begin(), roots.end(), t) != roots.end();
    }
    // Whether an entity that a file makes can be a t.
    bool canRefer(ZelType const* t) const {
        return std::any_of(made.begin(), made.end(),
                           [t](ZelType const* m) { return m == t || m->isDerivedFrom(t); });
    }
    std::string rootNames() const {
        std::string out;
        for (ZelType const* t : roots)
            out += (out.empty() ? "" : ", ") + displayName(t);
        return out;
    }
};

FileTypes const& fileTypes() {
    static FileTypes const types;
    return types;
}

// The first NUL byte of the input, if any. The parser takes a NUL for the end of
// its input; the loader reports it as what it is.
struct NulByte {
    bool seen = false;
    std::uint64_t offset = 0;
    void note(char const* data, std::size_t size, std::uint64_t base) {
        if (seen)
            return;
        if (auto const* at = static_cast<char const*>(std::memchr(data, '\0', size))) {
            seen = true;
            offset = base + static_cast<std::uint64_t>(at - data);
        }
    }
};

// Passes a stream's bytes to the parser a chunk at a time, noting the first NUL.
class NulNotingBuf : public std::streambuf {
public:
    NulNotingBuf(std::istream& source, NulByte& nul)
        : source_(source), nul_(nul), buffer_(std::size_t{1} << 16) {}

protected:
    int_type underflow() override {
        consumed_ += static_cast<std::uint64_t>(egptr() - eback());
        source_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        auto const n = static_cast<std::size_t>(source_.gcount());
        if (n == 0)
            return traits_type::eof();
        nul_.note(buffer_.data(), n, consumed_);
        setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    std::istream& source_;
    NulByte& nul_;
    std::vector<char> buffer_;
    std::uint64_t consumed_ = 0;
};

// A reference read from the file, set once the whole file has been read.
struct Reference {
    Ptr<GenericIf> holder;
    ZelAttr const* attr;
    std::string text;
    std::string path;
};

// The arguments an element or a value is made from: names, types and which of
// them is the key.
struct Arguments {
    std::vector<Zel::String8> const* names = nullptr;
    std::vector<ZelType const*> types;  // null where the loader reads the value itself
    std::size_t key = 0;                // names->size() when none is the key
};

// The members a root is made from.
std::vector<Zel::String8> const& rootArgNames() {
    static std::vector<Zel::String8> const names{"type", "name"};
    return names;
}

// An attribute as the loader has looked it up by member name (null: the type
// has none of that name), with its kind.
struct AttrInfo {
    ZelAttr const* attr = nullptr;
    AttrKind kind = AttrKind::internal;
};
using AttrsByName = absl::flat_hash_map<std::string, AttrInfo>;

// No inventory nests deeper than a dozen levels; the limit bounds what a file
// can make the loader hold for nesting alone.
constexpr std::size_t kMaxDepth = 64;

class Loader {
public:
    Loader() : types_(fileTypes()) {}

    std::vector<Ptr<GenericIf>> run(std::string_view text);
    std::vector<Ptr<GenericIf>> run(std::istream& in);

    // ---- SAX events
    bool null() {
        Value v;
        return scalar(std::move(v));
    }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::boolean;
        v.boolean = b;
        return scalar(std::move(v));
    }
    bool number_integer(std::int64_t n) {
        Value v;
        v.kind = n < 0 ? Value::Kind::negative : Value::Kind::number;
        v.number = static_cast<std::uint64_t>(n);
        return scalar(std::move(v));
    }
    bool number_unsigned(std::uint64_t n) {
        Value v;
        v.kind = Value::Kind::number;
        v.number = n;
        return scalar(std::move(v));
    }
    bool number_float(double, std::string const& digits) {
        Value v;
        v.kind = Value::Kind::fraction;
        v.text = digits;
        return scalar(std::move(v));
    }
    bool string(std::string& s) {
        Value v;
        v.kind = Value::Kind::string;
        v.text = s;
        return scalar(std::move(v));
    }
    bool binary(json::binary_t&) {
        Value v;
        v.kind = Value::Kind::other;
        return scalar(std::move(v));
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(std::string& k);
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, std::string const&,
                     nlohmann::detail::exception const& e) {
        // The parser has read the NUL when it stands before the error.
        if (nul_.seen && nul_.offset < position) {
            throw LoadError(path(),
                            "malformed JSON: a NUL byte at offset " + std::to_string(nul_.offset));
        }
        throw LoadError(path(), std::string("malformed JSON: ") + e.what());
    }

private:
    enum class Kind : std::uint8_t {
        top,       // the document: one root, or a list of roots
        roots,     // the list of roots
        entity,    // a root, or an element of an instantiating collection
        children,  // the list of an instantiating collection
        values,    // the list of a value collection
        value,     // an element of a value collection
        valueMap,  // the object of a map of values
        capture,   // an object or array kept as a document until it can be applied
    };

    // What an entity frame does with the value of its current member.
    enum class Member : std::uint8_t { none, argument, attribute, pending };

    // One open JSON object or array. Frames are reused as the stack grows and
    // shrinks, so that their buffers are allocated once per depth.
    struct Frame {
        Kind kind = Kind::top;
        bool isObject = false;
        bool hasKey = false;
        std::string key;       // the current member of an object
        std::size_t item = 0;  // 1 + the index of the current element of an array
        // entity, value, and the lists
        ZelAttr const* collection = nullptr;  // an element's collection, or the list's
        GenericIf* owner = nullptr;           // the entity that holds that collection
        // entity, value
        Arguments const* arguments = nullptr;
        std::vector<Value> args;     // constructor arguments as read
        std::uint64_t argsSeen = 0;  // bit i: argument i was read (at most 63)
        Member member = Member::none;
        std::size_t arg = 0;
        // entity
        Ptr<GenericIf> g;                                   // the entity, once made
        ZelType const* type = nullptr;                      // its type, once known
        std::vector<std::pair<std::string, json>> pending;  // members before it was made
        std::vector<ZelAttr const*> seen;                   // attributes read
        AttrsByName* byName = nullptr;                      // the type's, once made
        ZelAttr const* attr = nullptr;                      // the current member's attribute
        AttrKind attrKind = AttrKind::internal;
        // children, values, valueMap: the keys read, to refuse a second of one;
        // a number key has one spelling, and a text key is its own
        absl::flat_hash_set<std::string> keys;
        // capture
        json doc;
    };

    Frame& top() { return frames_[depth_ - 1]; }
    Frame& push(Kind kind, bool isObject);
    void pop();
    // The JSON path of the value being read in frames_[0, frames), without the
    // last frame's own member when withLast is false.
    std::string path(std::size_t frames, bool withLast) const;
    std::string path() const { return path(depth_, true); }
    auto here() const {
        return [this] { return path(); };
    }

    std::vector<Ptr<GenericIf>> finish();
    Arguments const& elementArguments(ZelAttr const& collection);
    Arguments const& valueArguments(ZelAttr const& collection);
    static Arguments const& rootArguments();
    void beginArguments(Frame& f, Arguments const& arguments);

    bool scalar(Value&& v);
    bool open(bool isObject);
    bool close();
    void entityKey(Frame& f);
    bool argumentKey(Frame& f);
    void entityValue(Value&& v);
    void mapValue(Value&& v);
    void deliver(json doc);
    Ptr<GenericIf::List_> argumentList(std::size_t at, Ptr<GenericIf>& key, std::string& keyText);
    [[noreturn]] void missingArgument(std::size_t at);
    void checkKey(std::size_t at, Ptr<GenericIf> const& key, std::string&& keyText);
    void makeRoot(std::size_t at);
    void makeElement(std::size_t at);
    void addValue(std::size_t at);
    void replayPending(std::size_t at);
    void replay(json const& doc);
    void resolveReferences();
    [[noreturn]] void shapeError(Frame const& f, bool isObject);

    FileTypes const& types_;
    NulByte nul_;
    std::unordered_map<ZelType const*, AttrsByName> attrs_;
    std::unordered_map<ZelAttr const*, Arguments> elementArgs_;
    std::unordered_map<ZelAttr const*, Arguments> valueArgs_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    std::vector<Ptr<GenericIf>> roots_;
    std::vector<std::string> rootNames_;
    std::vector<Reference> references_;
};

Arguments const& Loader::rootArguments() {
    static Arguments const arguments{&rootArgNames(), {nullptr, nullptr}, 2};
    return arguments;
}

// Which of names is the key of collection's elements (names.size(): none).
std::size_t keyIndex(std::vector<Zel::String8> const& names, ZelAttr const& collection) {
    auto const k =
        std::find(names.begin(), names.end(), Zel::String8(collection.keyMemberName().str()));
    return static_cast<std::size_t>(k - names.begin());
}

Arguments const& Loader::elementArguments(ZelAttr const& collection) {
    auto [it, made] = elementArgs_.try_emplace(&collection);
    Arguments& a = it->second;
    if (made) {
        a.names = &collection.elementConstructorArgNames();
        for (auto const& t : collection.elementConstructorArgTypes())
            a.types.push_back(typeNamed(t.str(), path()));
        a.key = keyIndex(*a.names, collection);
    }
    return a;
}

Arguments const& Loader::valueArguments(ZelAttr const& collection) {
    auto [it, made] = valueArgs_.try_emplace(&collection);
    Arguments& a = it->second;
    if (made) {
        ZelType const* type = collection.valueType();
        a.names = &type->constructorArgNames();
        for (auto const& t : type->constructorArgTypes())
            a.types.push_back(typeNamed(t.str(), path()));
        a.key = keyIndex(*a.names, collection);
    }
    return a;
}

// The argsSeen of a frame whose n arguments have all been read.
std::uint64_t allArguments(std::size_t n) {
    return (std::uint64_t{1} << n) - 1;
}

void Loader::beginArguments(Frame& f, Arguments const& arguments) {
    // argsSeen has a bit for each argument.
    if (arguments.names->size() >= 64)
        throw LoadError(path(), "more constructor arguments than the loader can take");
    f.arguments = &arguments;
    f.args.resize(arguments.names->size());
}

Loader::Frame& Loader::push(Kind kind, bool isObject) {
    if (depth_ == kMaxDepth)
        throw LoadError(path(), "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (depth_ == frames_.size())
        frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.kind = kind;
    f.isObject = isObject;
    f.hasKey = false;
    f.key.clear();
    f.item = 0;
    f.collection = nullptr;
    f.owner = nullptr;
    f.arguments = nullptr;
    f.argsSeen = 0;
    f.member = Member::none;
    f.type = nullptr;
    f.attr = nullptr;
    f.keys.clear();
    return f;
}

void Loader::pop() {
    Frame& f = top();
    f.g = nullptr;
    f.args.clear();
    f.pending.clear();
    f.seen.clear();
    f.doc = nullptr;
    --depth_;
}

std::string Loader::path(std::size_t frames, bool withLast) const {
    std::string p;
    for (std::size_t i = 1; i < frames; ++i) {
        if (i + 1 == frames && !withLast)
            break;
        Frame const& f = frames_[i];
        if (f.isObject ? f.hasKey : f.item != 0)
            p += "/" + (f.isObject ? f.key : std::to_string(f.item - 1));
    }
    return p;
}

void Loader::shapeError(Frame const& f, bool isObject) {
    switch (f.member == Member::attribute ? f.attrKind : AttrKind::scalar) {
        case AttrKind::instantiatingCollection:
        case AttrKind::valueCollection: throw LoadError(path(), "expected a list of objects");
        case AttrKind::valueMap: throw LoadError(path(), "expected an object of key to value");
        default: break;
    }
    ZelType const* t = nullptr;
    if (f.kind == Kind::valueMap) {
        t = f.collection->valueType();
    } else if (f.member == Member::attribute) {
        t = f.attr->valueType();
    } else if (f.member == Member::argument) {
        t = f.arguments->types[f.arg];
    }
    throw LoadError(path(), "expected " + (t ? expectation(t) : std::string("a string")) +
                                (isObject ? ", not an object" : ", not a list"));
}

bool Loader::scalar(Value&& v) {
    Frame& f = top();
    if (!f.isObject)
        ++f.item;
    switch (f.kind) {
        case Kind::top:
        case Kind::roots: throw LoadError(path(), "expected an object with a type and a name");
        case Kind::entity: entityValue(std::move(v)); break;
        case Kind::children:
        case Kind::values: throw LoadError(path(), "expected an object");
        case Kind::value:
            f.args[f.arg] = std::move(v);
            f.argsSeen |= std::uint64_t{1} << f.arg;
            break;
        case Kind::valueMap: mapValue(std::move(v)); break;
        case Kind::capture:
            if (f.isObject) {
                f.doc[f.key] = jsonOfValue(std::move(v));
            } else {
                f.doc.push_back(jsonOfValue(std::move(v)));
            }
            break;
    }
    return true;
}

bool Loader::open(bool isObject) {
    Frame& f = top();
    if (!f.isObject)
        ++f.item;
    switch (f.kind) {
        case Kind::top:
        case Kind::roots:
            if (f.kind == Kind::top && !isObject) {
                push(Kind::roots, false);
                break;
            }
            if (!isObject)
                throw LoadError(path(), "expected an object with a type and a name");
            beginArguments(push(Kind::entity, true), rootArguments());
            break;
        case Kind::entity: {
            if (f.member == Member::pending) {
                push(Kind::capture, isObject).doc = isObject ? json::object() : json::array();
                break;
            }
            AttrKind const kind = f.member == Member::attribute ? f.attrKind : AttrKind::scalar;
            bool const fits = isObject ? kind == AttrKind::valueMap
                                       : kind == AttrKind::instantiatingCollection ||
                                             kind == AttrKind::valueCollection;
            if (!fits)
                shapeError(f, isObject);
            ZelAttr const* const a = f.attr;
            GenericIf* const g = f.g.ptr();
            Frame& list = push(kind == AttrKind::instantiatingCollection ? Kind::children
                               : kind == AttrKind::valueCollection       ? Kind::values
                                                                         : Kind::valueMap,
                               isObject);
            list.collection = a;
            list.owner = g;
            break;
        }
        case Kind::children:
        case Kind::values: {
            if (!isObject)
                throw LoadError(path(), "expected an object");
            ZelAttr const& a = *f.collection;
            GenericIf* const g = f.owner;
            bool const entity = f.kind == Kind::children;
            Arguments const& arguments = entity ? elementArguments(a) : valueArguments(a);
            Frame& element = push(entity ? Kind::entity : Kind::value, true);
            element.collection = &a;
            element.owner = g;
            element.type = entity ? a.valueType() : nullptr;
            beginArguments(element, arguments);
            break;
        }
        case Kind::value:
        case Kind::valueMap: shapeError(f, isObject);
        case Kind::capture:
            push(Kind::capture, isObject).doc = isObject ? json::object() : json::array();
            break;
    }
    return true;
}

bool Loader::key(std::string& k) {
    Frame& f = top();
    f.key.assign(k);
    f.hasKey = true;
    switch (f.kind) {
        case Kind::entity: entityKey(f); break;
        case Kind::value:
            if (!argumentKey(f)) {
                throw LoadError(path(),
                                "unknown member of " + displayName(f.collection->valueType()));
            }
            break;
        case Kind::capture:
            if (f.doc.contains(f.key))
                throw LoadError(path(), "duplicate member '" + f.key + "'");
            break;
        default: break;
    }
    return true;
}

// Whether the current member is a constructor argument; it is then the current
// argument.
bool Loader::argumentKey(Frame& f) {
    auto const& names = *f.arguments->names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].str() != f.key)
            continue;
        if (f.argsSeen & (std::uint64_t{1} << i))
            throw LoadError(path(), "duplicate member '" + f.key + "'");
        f.member = Member::argument;
        f.arg = i;
        return true;
    }
    return false;
}

void Loader::entityKey(Frame& f) {
    f.member = Member::none;
    if (argumentKey(f))
        return;
    if (f.collection && f.collection->elementNameFromKey() && f.key == "name") {
        throw LoadError(path(), "an element of " + f.collection->name().str() +
                                    " is named from its " + f.collection->keyMemberName().str() +
                                    ": it has no name member");
    }
    if (!f.g) {
        // Applied once the entity is made; its attributes are looked up then.
        for (auto const& [k, ignored] : f.pending) {
            if (k == f.key)
                throw LoadError(path(), "duplicate member '" + f.key + "'");
        }
        f.member = Member::pending;
        return;
    }
    auto& byName = *f.byName;
    auto it = byName.find(f.key);
    if (it == byName.end()) {
        AttrInfo info;
        info.attr = f.type->attr(Zel::Name(f.key)).ptr();
        if (info.attr)
            info.kind = Zel::attrKind(*info.attr);
        it = byName.emplace(f.key, info).first;
    }
    ZelAttr const* a = it->second.attr;
    if (!a)
        throw LoadError(path(), "unknown attribute of " + displayName(f.type));
    if (std::find(f.seen.begin(), f.seen.end(), a) != f.seen.end())
        throw LoadError(path(), "duplicate member '" + f.key + "'");
    f.seen.push_back(a);
    static Zel::AttributeId const parentId = Zel::Entity::_fwkType()->attr("parent")->id();
    if (a->id() == parentId)
        throw LoadError(path(), "parent is set by the collection that holds an entity");
    switch (it->second.kind) {
        case AttrKind::internal: throw LoadError(path(), "an internal attribute cannot be loaded");
        case AttrKind::constructorArgument:
            throw LoadError(path(), "a constructor argument is fixed when the entity is made");
        default: break;
    }
    f.member = Member::attribute;
    f.attr = a;
    f.attrKind = it->second.kind;
}

void Loader::entityValue(Value&& v) {
    Frame& f = top();
    switch (f.member) {
        case Member::argument: {
            if (!f.collection && v.kind != Value::Kind::string)
                throw LoadError(path(), "expected a string");
            f.args[f.arg] = std::move(v);
            f.argsSeen |= std::uint64_t{1} << f.arg;
            if (f.argsSeen == allArguments(f.args.size())) {
                if (f.collection) {
                    makeElement(depth_ - 1);
                } else {
                    makeRoot(depth_ - 1);
                }
            }
            return;
        }
        case Member::pending: f.pending.emplace_back(f.key, jsonOfValue(std::move(v))); return;
        case Member::attribute: break;
        case Member::none: return;
    }
    ZelAttr const& a = *f.attr;
    GenericIf& g = *f.g;
    switch (f.attrKind) {
        case AttrKind::scalar: {
            Ptr<GenericIf> value = valueOf(v, a.valueType(), here());
            guarded(here(), [&] {
                return g.attributeOp({a.id(), GenericIf::kSet}, nullptr, value);
            });
            return;
        }
        case AttrKind::entityReference:
            if (v.kind == Value::Kind::null) {
                guarded(here(), [&] {
                    return g.attributeOp({a.id(), GenericIf::kSet}, nullptr, nullptr);
                });
                return;
            }
            if (v.kind != Value::Kind::string)
                throw LoadError(path(), "expected an entity path or null");
            if (!types_.canRefer(a.valueType())) {
                throw LoadError(path(), a.name().str() + " refers to an entity of type " +
                                            displayName(a.valueType()) +
                                            ", which no file can create: only null is accepted");
            }
            references_.push_back({f.g, &a, std::move(v.text), path()});
            return;
        default: shapeError(f, false);
    }
}

void Loader::mapValue(Value&& v) {
    Frame& f = top();
    ZelAttr const& a = *f.collection;
    GenericIf& g = *f.owner;
    Ptr<GenericIf> index = keyOf(f.key, a.keyType(), here());
    if (!f.keys.insert(f.key).second)
        throw LoadError(path(), "duplicate member '" + f.key + "'");
    Ptr<GenericIf> item = valueOf(v, a.valueType(), here());
    guarded(here(), [&] { return g.attributeOp({a.id(), GenericIf::kSet}, index, item); });
}

bool Loader::close() {
    Frame& f = top();
    switch (f.kind) {
        case Kind::entity:
            if (!f.g)
                missingArgument(depth_ - 1);
            break;
        case Kind::value: addValue(depth_ - 1); break;
        case Kind::capture: {
            json doc = std::move(f.doc);
            pop();
            deliver(std::move(doc));
            return true;
        }
        default: break;
    }
    pop();
    return true;
}

void Loader::deliver(json doc) {
    Frame& f = top();
    switch (f.kind) {
        case Kind::capture:
            if (f.isObject) {
                f.doc[f.key] = std::move(doc);
            } else {
                f.doc.push_back(std::move(doc));
            }
            return;
        case Kind::entity: f.pending.emplace_back(f.key, std::move(doc)); return;
        default: return;
    }
}

void Loader::missingArgument(std::size_t at) {
    Frame const& f = frames_[at];
    auto const& names = *f.arguments->names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (f.argsSeen & (std::uint64_t{1} << i))
            continue;
        if (f.kind == Kind::entity && !f.collection)
            throw LoadError(path(at + 1, false) + "/" + names[i].str(),
                            "missing " + names[i].str());
        throw LoadError(path(at + 1, false),
                        "missing constructor argument '" + names[i].str() + "'");
    }
    throw LoadError(path(at + 1, false), "missing constructor argument");
}

// The generic values of an element's or a value's arguments, in order; key is
// set to the one that is the key, keyText to its canonical text.
Ptr<GenericIf::List_> Loader::argumentList(std::size_t at, Ptr<GenericIf>& key,
                                           std::string& keyText) {
    Frame& f = frames_[at];
    Arguments const& arguments = *f.arguments;
    auto const& names = *arguments.names;
    std::vector<Ptr<GenericIf const>> items;
    items.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto const where = [&] { return path(at + 1, false) + "/" + names[i].str(); };
        Value& arg = f.args[i];
        if (i == arguments.key)
            keyText = arg.kind == Value::Kind::string ? arg.text : std::to_string(arg.number);
        Ptr<GenericIf> v = valueOf(arg, arguments.types[i], where);
        if (i == arguments.key) {
            // A number or a text is its own canonical spelling; any other key is
            // known by its text form.
            if (!numberMax(arguments.types[i]) && !isTextType(arguments.types[i]))
                keyText = v->strRep().str();
            key = v;
        }
        items.push_back(std::move(v));
    }
    return new GenericIf::List_(std::move(items));
}

// Refuses a second element of one key in the list that frames_[at] stands in.
void Loader::checkKey(std::size_t at, Ptr<GenericIf> const& key, std::string&& keyText) {
    if (!key || frames_[at - 1].keys.insert(std::move(keyText)).second)
        return;
    ZelAttr const& a = *frames_[at].collection;
    throw LoadError(path(at + 1, false) + "/" + a.keyMemberName().str(),
                    "duplicate key " + key->strRep().str() + " in " + a.name().str());
}

void Loader::makeRoot(std::size_t at) {
    Frame& f = frames_[at];
    auto const where = [&](char const* member) { return path(at + 1, false) + "/" + member; };
    ZelType const* t = typeNamed(f.args[0].text, where("type"));
    if (!types_.isRoot(t)) {
        throw LoadError(where("type"),
                        displayName(t) + " cannot be a root; roots are " + types_.rootNames());
    }
    std::string const& name = f.args[1].text;
    if (std::find(rootNames_.begin(), rootNames_.end(), name) != rootNames_.end())
        throw LoadError(where("name"), "duplicate root name '" + name + "'");
    Ptr<GenericIf::List_> args = new GenericIf::List_({Zel::genericValue(Zel::Name(name))});
    f.g = guarded([&] { return where("type"); }, [&] { return t->genericIf(args.ptr(), false); });
    f.type = f.g->type();
    f.byName = &attrs_[f.type];
    roots_.push_back(f.g);
    rootNames_.push_back(name);
    replayPending(at);
}

void Loader::makeElement(std::size_t at) {
    Ptr<GenericIf> key;
    std::string keyText;
    Ptr<GenericIf::List_> args = argumentList(at, key, keyText);
    checkKey(at, key, std::move(keyText));
    Frame& f = frames_[at];
    ZelAttr const& a = *f.collection;
    auto const where = [&] { return path(at + 1, false); };
    Ptr<GenericIf> child = guarded(where, [&] {
        return f.owner->attributeOp({a.id(), GenericIf::kSet}, nullptr, args);
    });
    if (!child)
        throw LoadError(where(), "the collection made no element");
    // Only the loader uses the element's generic object, while it sets the
    // element's members: it need not hear of each change it makes.
    child->hasNotificationActiveIs(false);
    f.g = std::move(child);
    f.type = f.g->type();
    f.byName = &attrs_[f.type];
    replayPending(at);
}

void Loader::addValue(std::size_t at) {
    Frame& f = frames_[at];
    if (f.argsSeen != allArguments(f.args.size()))
        missingArgument(at);
    Ptr<GenericIf> key;
    std::string keyText;
    Ptr<GenericIf::List_> args = argumentList(at, key, keyText);
    checkKey(at, key, std::move(keyText));
    ZelAttr const& a = *f.collection;
    auto const where = [&] { return path(at + 1, false); };
    guarded(where, [&] {
        return f.owner->attributeOp({a.id(), GenericIf::kSet}, nullptr,
                                    a.valueType()->genericIf(args.ptr(), false));
    });
}

void Loader::replayPending(std::size_t at) {
    std::vector<std::pair<std::string, json>> pending;
    pending.swap(frames_[at].pending);
    for (auto& [k, doc] : pending) {
        key(k);
        replay(doc);
    }
}

void Loader::replay(json const& doc) {
    switch (doc.type()) {
        case json::value_t::object: {
            open(true);
            for (auto const& [k, v] : doc.items()) {
                std::string member = k;
                key(member);
                replay(v);
            }
            close();
            return;
        }
        case json::value_t::array:
            open(false);
            for (auto const& v : doc)
                replay(v);
            close();
            return;
        default: {
            Value v = valueOfJson(doc);
            scalar(std::move(v));
            return;
        }
    }
}

void Loader::resolveReferences() {
    for (auto const& r : references_) {
        auto const where = [&] { return r.path; };
        Ptr<Zel::Entity> e = guarded(
            where, [&] { return Zel::strepToValue<Ptr<Zel::Entity>>(Zel::String8(r.text)); });
        ZelType const* want = r.attr->valueType();
        ZelType const* et = e ? e->fwkType() : nullptr;
        if (e && (!et || (et != want && !et->isDerivedFrom(want)))) {
            throw LoadError(r.path, "'" + r.text + "' is of type " +
                                        (et ? displayName(et) : std::string("unknown")) + ", not " +
                                        displayName(want));
        }
        guarded(where, [&] {
            return r.holder->attributeOp({r.attr->id(), GenericIf::kSet}, nullptr,
                                         ZelType::genericIf(e.ptr(), false));
        });
    }
}

std::vector<Ptr<GenericIf>> Loader::run(std::string_view text) {
    nul_.note(text.data(), text.size(), 0);
    push(Kind::top, false);
    json::sax_parse(text.data(), text.data() + text.size(), this,
                    nlohmann::detail::input_format_t::json, true);
    return finish();
}

std::vector<Ptr<GenericIf>> Loader::run(std::istream& in) {
    NulNotingBuf buffer(in, nul_);
    std::istream source(&buffer);
    push(Kind::top, false);
    json::sax_parse(source, this, nlohmann::detail::input_format_t::json, true);
    return finish();
}

std::vector<Ptr<GenericIf>> Loader::finish() {
    // The parser read the whole input up to a NUL, if there is one.
    if (nul_.seen) {
        throw LoadError("", "unexpected bytes after the document: a NUL byte at offset " +
                                std::to_string(nul_.offset));
    }
    // Mount the roots in place of any of the same names, then set the
    // references; on a failure put the earlier roots back.
    std::vector<Ptr<Zel::Entity>> previous;
    try {
        for (auto const& g : roots_) {
            Zel::Entity* e = entityOf(*g);
            previous.push_back(Zel::root(e->name()));
            Zel::rootIs(Ptr<Zel::Entity>(e));
        }
        resolveReferences();
    } catch (...) {
        for (std::size_t i = previous.size(); i-- > 0;) {
            if (previous[i]) {
                Zel::rootIs(previous[i]);
            } else {
                Zel::rootDel(entityOf(*roots_[i])->name());
            }
        }
        throw;
    }
    return std::move(roots_);
}

}  // namespace

bool isRootType(ZelType const* t) {
    return fileTypes().isRoot(t);
}

std::vector<Ptr<GenericIf>> loadInventory(std::istream& in) {
    return Loader().run(in);
}

std::vector<Ptr<GenericIf>> loadInventory(std::string_view text) {
    return Loader().run(text);
}

}  // namespace PcieInventory
