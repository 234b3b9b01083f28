// The writer walks the tree through the generic interface and prints each value
// as it reaches it, in the layout nlohmann-json's dump(2) gives.
#include "tools/InventoryJson.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include <absl/container/flat_hash_map.h>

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

// The text of a scalar as the file writes it: strings and names bare, every
// other value by its text form.
std::string textOf(GenericIf const& v) {
    ZelType const* t = v.type();
    if (t == valueTypes().name)
        return static_cast<Zel::Name const*>(v.voidPtrIs(t))->str();
    if (t == valueTypes().string)
        return static_cast<Zel::String8 const*>(v.voidPtrIs(t))->str();
    return v.strRep().str();
}

}  // namespace

std::string scalarJsonText(GenericIf const* v) {
    std::string out;
    appendScalarJson(out, v);
    return out;
}

std::vector<Ptr<ZelAttr const>> shownAttributes(ZelType const* t) {
    std::vector<Ptr<ZelAttr const>> out;
    for (auto const& a : t->attributeQ()) {
        // The scope's entry is the one in force; a redefinition hides the inherited one.
        if (t->attr(a->name()) != a)
            continue;
        AttrKind const k = Zel::attrKind(*a);
        if (k == AttrKind::internal || a->id() == 128 || a->id() == 129)
            continue;
        out.push_back(a);
    }
    return out;
}

namespace {

// Calls f(element, key) for each element of the collection a of g, in the
// collection's order; with keyed false, f(element) alone.
template <bool keyed = true, class F>
void walk(GenericIf& g, ZelAttr const& a, F&& f) {
    GenericIf::AttributeIteratorConst it = g.attributeIteratorConst(a.id());
    try {
        while (g.attributeIterator_nonNull(it)) {
            if constexpr (keyed) {
                f(g.attributeIterator_iterObj(it), g.attributeIterator_iterKey(it));
            } else {
                f(g.attributeIterator_iterObj(it));
            }
            g.attributeIterator_iterInc(it);
        }
    } catch (...) {
        g.attributeIterator_iterDel(it);
        throw;
    }
    g.attributeIterator_iterDel(it);
}

}  // namespace

void forEachElement(GenericIf& g, ZelAttr const& a, ElementVisitor const& f) {
    walk(g, a, f);
}

namespace {

// A value of type T that the generic object v holds: through its value view
// when it is a value object, else through voidPtrIs.
template <class T>
T const& heldValue(GenericIf const& v, ZelType const* t) {
    void const* p = v.valueView(t);
    if (!p)
        p = v.voidPtrIs(t);
    return *static_cast<T const*>(p);
}

// Appends the decimal digits of n.
template <class Sink>
void putNumber(Sink& out, std::uint64_t n) {
    char digits[20];
    char* at = digits + sizeof digits;
    do {
        *--at = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    out.put(std::string_view(at, static_cast<std::size_t>(digits + sizeof digits - at)));
}

// Appends s as a JSON string exactly as nlohmann-json's dump() writes it:
// quotes, backslashes and the control characters escaped (\b \t \n \f \r, the
// others as \u00xx), everything else as it stands. Text with bytes beyond
// ASCII goes through the library. The model holds UTF-8 only (its mutators
// and readers refuse anything else), so the library's replacing handler
// replaces nothing: it is there so that writing a tree can never throw.
template <class Sink>
void putJsonString(Sink& out, std::string_view s) {
    // 0: written as it stands; 1: escaped; 2: beyond ASCII.
    static constexpr auto kClass = [] {
        std::array<std::uint8_t, 256> c{};
        for (std::size_t u = 0; u < 256; ++u)
            c[u] = u >= 0x80 ? 2 : (u < 0x20 || u == '"' || u == '\\') ? 1 : 0;
        return c;
    }();
    static constexpr char kHex[] = "0123456789abcdef";
    auto const classOf = [](char c) { return kClass[static_cast<unsigned char>(c)]; };
    char const* const end = s.data() + s.size();
    char const* c = s.data();
    while (c != end && classOf(*c) == 0)
        ++c;
    if (c != end && std::any_of(c, end, [&](char x) { return classOf(x) == 2; })) {
        out.put(json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace));
        return;
    }
    out.put('"');
    char const* plain = s.data();
    for (; c != end; ++c) {
        if (classOf(*c) == 0)
            continue;
        out.put(std::string_view(plain, static_cast<std::size_t>(c - plain)));
        plain = c + 1;
        auto const u = static_cast<unsigned char>(*c);
        switch (u) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\b': out.put("\\b"); break;
            case '\t': out.put("\\t"); break;
            case '\n': out.put("\\n"); break;
            case '\f': out.put("\\f"); break;
            case '\r': out.put("\\r"); break;
            default: {
                char const escaped[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
                out.put(std::string_view(escaped, sizeof escaped));
            }
        }
    }
    out.put(std::string_view(plain, static_cast<std::size_t>(end - plain)));
    out.put('"');
}

// A number's value, when v is of one of the number types (numberMax).
bool numberOf(GenericIf const& v, ZelType const* t, std::uint64_t& n) {
    ValueTypes const& types = valueTypes();
    if (t == types.u8) {
        n = heldValue<unsigned char>(v, t);
    } else if (t == types.u16) {
        n = heldValue<unsigned short>(v, t);
    } else if (t == types.u32) {
        n = heldValue<unsigned int>(v, t);
    } else if (t == types.pinId) {
        n = heldValue<Inventory::GpioPinId>(v, t).value();
    } else {
        return false;
    }
    return true;
}

// The JSON text of a scalar (see FILE FORMAT); "null" for none.
template <class Sink>
void putScalar(Sink& out, GenericIf const* v) {
    if (!v) {
        out.put("null");
        return;
    }
    ZelType const* t = v->type();
    ValueTypes const& types = valueTypes();
    std::uint64_t n = 0;
    if (t == types.string) {
        putJsonString(out, heldValue<Zel::String8>(*v, t).view());
    } else if (t == types.name) {
        putJsonString(out, heldValue<Zel::Name>(*v, t).view());
    } else if (t == types.boolean) {
        out.put(heldValue<bool>(*v, t) ? std::string_view("true") : std::string_view("false"));
    } else if (numberOf(*v, t, n)) {
        putNumber(out, n);
    } else {
        putJsonString(out, v->strRep().view());
    }
}

// A map's key as a member name: its text form as a JSON string.
template <class Sink>
void putKey(Sink& out, GenericIf const& key) {
    std::uint64_t n = 0;
    if (numberOf(key, key.type(), n)) {
        out.put('"');
        putNumber(out, n);
        out.put('"');
        return;
    }
    putJsonString(out, textOf(key));
}

// A sink of text in a std::string.
struct StringSink {
    std::string& text;
    void put(char c) { text += c; }
    void put(std::string_view s) { text.append(s); }
};

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    StringSink sink{out};
    putJsonString(sink, s);
}

void appendScalarJson(std::string& out, GenericIf const* v) {
    StringSink sink{out};
    putScalar(sink, v);
}

void writeJsonString(std::ostream& out, std::string_view s) {
    std::string text;
    appendJsonString(text, s);
    out << text;
}

namespace {

// JSON text in the layout of nlohmann-json's dump(2), or on one line as its
// dump() writes it, written as it comes: gathered in a buffer of its own and
// handed to the stream in large pieces.
class JsonWriter {
public:
    explicit JsonWriter(std::ostream& out, JsonLayout layout = JsonLayout::indented)
        : out_(&out), compact_(layout == JsonLayout::compact) {}
    // Appending to text, which is then the buffer.
    JsonWriter(std::string& text, JsonLayout layout)
        : text_(&text), compact_(layout == JsonLayout::compact) {}
    ~JsonWriter() {
        if (out_)
            drain();
    }
    JsonWriter(JsonWriter const&) = delete;
    JsonWriter& operator=(JsonWriter const&) = delete;

    void open(char bracket) {
        put(bracket);
        empty_.push_back(true);
    }
    void close(char bracket) {
        bool const empty = empty_.back();
        empty_.pop_back();
        if (!empty && !compact_)
            newLine();
        put(bracket);
    }
    // Before each element of the open array.
    void element() {
        if (compact_) {
            if (!empty_.back())
                put(',');
        } else {
            if (!empty_.back())
                put(',');
            newLine();
        }
        empty_.back() = false;
    }
    // A member's name, given as the JSON string it is written as.
    void quotedKey(std::string_view quoted) {
        element();
        put(quoted);
        put(compact_ ? std::string_view(":") : std::string_view(": "));
    }
    void key(std::string_view k) {
        element();
        putJsonString(*this, k);
        put(compact_ ? std::string_view(":") : std::string_view(": "));
    }
    void string(std::string_view s) { putJsonString(*this, s); }
    void null() { put("null"); }
    void scalar(GenericIf const* v) { putScalar(*this, v); }
    void mapKey(GenericIf const& k) {
        element();
        putKey(*this, k);
        put(compact_ ? std::string_view(":") : std::string_view(": "));
    }

    void put(char c) {
        if (text_) {
            *text_ += c;
            return;
        }
        if (used_ == size_)
            room(1);
        buf_[used_++] = c;
    }
    void put(std::string_view s) {
        if (text_) {
            text_->append(s);
            return;
        }
        if (s.size() > size_ - used_ && !room(s.size())) {
            out_->write(s.data(), static_cast<std::streamsize>(s.size()));
            drained_ += s.size();
            return;
        }
        std::memcpy(buf_.get() + used_, s.data(), s.size());
        used_ += s.size();
    }

    // Bytes written so far.
    std::uint64_t offset() const noexcept { return text_ ? text_->size() : drained_ + used_; }

private:
    // The buffer starts small (a --watch line is short) and grows to kSize,
    // then is handed to the stream whenever it is full.
    static constexpr std::size_t kFirst = 512;
    static constexpr std::size_t kSize = 256 * 1024;
    // Room for n more bytes; false when they are more than the buffer holds
    // (what it held is handed on first).
    bool room(std::size_t n) {
        if (size_ < kSize) {
            std::size_t size = std::max(size_, kFirst);
            while (size < kSize && size - used_ < n)
                size *= 2;
            auto grown = std::make_unique_for_overwrite<char[]>(size);
            if (used_)
                std::memcpy(grown.get(), buf_.get(), used_);
            buf_ = std::move(grown);
            size_ = size;
            if (size_ - used_ >= n)
                return true;
        }
        drain();
        return n <= size_;
    }
    void newLine() {
        // Spaces for 64 levels, deeper than any file loads.
        static std::string const spaces(2 * 64 + 1, ' ');
        std::size_t const depth = empty_.size() * 2;
        put('\n');
        for (std::size_t left = depth; left;) {
            std::size_t const n = std::min(left, spaces.size());
            put(std::string_view(spaces.data(), n));
            left -= n;
        }
    }
    void drain() {
        out_->write(buf_.get(), static_cast<std::streamsize>(used_));
        drained_ += used_;
        used_ = 0;
    }
    std::ostream* out_ = nullptr;  // where the buffer goes; null: into *text_
    std::string* text_ = nullptr;
    bool compact_;
    std::unique_ptr<char[]> buf_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    std::uint64_t drained_ = 0;  // handed to out_
    std::vector<bool> empty_;    // per open object or array: nothing written in it yet
};

// texts: for a root, the children's texts known (writeInventoryJson).
void writeEntity(JsonWriter& w, GenericIf& g, ZelAttr const* collection,
                 ElementTexts* texts = nullptr);

// The members of a value type's objects: its constructor arguments, by name
// and identifier, found once per type (type objects live until the process
// ends).
struct ValueMember {
    std::string quoted;
    Zel::AttributeId id;
};
std::vector<ValueMember> const& valueMembers(GenericIf& v) {
    static std::unordered_map<ZelType const*, std::vector<ValueMember>> known;
    auto [at, fresh] = known.try_emplace(v.type());
    if (fresh) {
        for (auto const& n : v.type()->constructorArgNames()) {
            std::string quoted;
            appendJsonString(quoted, n.view());
            at->second.push_back({std::move(quoted), v.attributeId(n)});
        }
    }
    return at->second;
}

// A value of a value collection: an object of its constructor arguments.
void writeValueObject(JsonWriter& w, GenericIf& v) {
    w.open('{');
    for (auto const& m : valueMembers(v)) {
        w.quotedKey(m.quoted);
        w.scalar(v.attributeOp({m.id, GenericIf::kGet}, nullptr, nullptr).ptr());
    }
    w.close('}');
}

void writeAttribute(JsonWriter& w, GenericIf& g, ZelAttr const& a, AttrKind kind,
                    ElementTexts* texts = nullptr) {
    switch (kind) {
        case AttrKind::instantiatingCollection:
            w.open('[');
            walk<false>(g, a, [&](Ptr<GenericIf> const& e) {
                w.element();
                if (!texts) {
                    writeEntity(w, *e, &a);
                    return;
                }
                Zel::Entity const& child = *entityOf(*e);
                std::uint64_t const begin = w.offset();
                if (std::string_view const known = texts->text(child); !known.empty())
                    w.put(known);
                else
                    writeEntity(w, *e, &a);
                texts->written(child, begin, w.offset());
            });
            w.close(']');
            return;
        case AttrKind::valueCollection:
            w.open('[');
            walk<false>(g, a, [&](Ptr<GenericIf> const& v) {
                w.element();
                writeValueObject(w, *v);
            });
            w.close(']');
            return;
        case AttrKind::valueMap:
            w.open('{');
            walk(g, a, [&](Ptr<GenericIf> const& v, Ptr<GenericIf const> const& key) {
                w.mapKey(*key);
                w.scalar(v.ptr());
            });
            w.close('}');
            return;
        case AttrKind::entityReference: {
            auto v = g.attributeOp({a.id(), GenericIf::kGet}, nullptr, nullptr);
            if (v) {
                w.string(v->strRep().view());
            } else {
                w.null();
            }
            return;
        }
        default: w.scalar(g.attributeOp({a.id(), GenericIf::kGet}, nullptr, nullptr).ptr());
    }
}

void writeAttribute(JsonWriter& w, GenericIf& g, ZelAttr const& a) {
    writeAttribute(w, g, a, Zel::attrKind(a));
}

}  // namespace

WrittenEntity const& inventory_json::writtenEntity(ZelType const* t, ZelAttr const* collection) {
    static std::map<std::pair<ZelType const*, ZelAttr const*>, WrittenEntity> known;
    // The elements of one collection come one after another.
    static std::pair<ZelType const*, ZelAttr const*> lastKey{};
    static WrittenEntity const* last = nullptr;
    if (last && lastKey == std::pair(t, collection))
        return *last;
    auto [at, fresh] = known.try_emplace({t, collection});
    lastKey = {t, collection};
    last = &at->second;
    WrittenEntity& w = at->second;
    if (!fresh)
        return w;
    if (!collection)
        appendJsonString(w.type, displayName(t));
    w.named = !collection || !collection->elementNameFromKey();
    std::vector<WrittenAttribute> rest;
    for (auto const& a : shownAttributes(t)) {
        bool const argument =
            collection && std::find(collection->elementConstructorArgNames().begin(),
                                    collection->elementConstructorArgNames().end(),
                                    Zel::String8(a->name().str())) !=
                              collection->elementConstructorArgNames().end();
        WrittenAttribute row{a, Zel::attrKind(*a), {}, 0};
        appendJsonString(row.quoted, a->name().view());
        // The base that serves it: the last of the chain of bases that each
        // hold it as the same attribute (a counterpart: same name, value type,
        // key type and flags); a redefinition ends the chain.
        std::size_t level = 0;
        for (ZelType const* b = t->baseType(); b && level < kLevels; b = b->baseType()) {
            Ptr<ZelAttr const> const same = b->attrById(a->id());
            if (!same || same->name() != a->name() || same->valueType() != a->valueType() ||
                same->keyType() != a->keyType() || !(same->flags() == a->flags()))
                break;
            ++level;
        }
        row.level = level;
        (argument ? w.attributes : rest).push_back(std::move(row));
    }
    w.arguments = w.attributes.size();
    w.attributes.insert(w.attributes.end(), rest.begin(), rest.end());
    return w;
}

GenericIf& inventory_json::BaseViews::at(std::size_t level) {
    GenericIf* at = &entity_;
    for (std::size_t i = 1; i <= level && at; ++i) {
        if (!bases_[i])
            bases_[i] = static_cast<Zel::GenericIfPtrInterface&>(*at).baseGenericIf();
        at = bases_[i].ptr();
    }
    return at ? *at : entity_;
}

namespace {

// An entity as an object: a root with its type, then its name unless it is
// named from its key, then its attributes (writtenEntity).
void writeEntity(JsonWriter& w, GenericIf& g, ZelAttr const* collection, ElementTexts* texts) {
    WrittenEntity const& written = writtenEntity(g.type(), collection);
    w.open('{');
    if (!collection) {
        w.quotedKey("\"type\"");
        w.put(written.type);
    }
    if (written.named) {
        w.quotedKey("\"name\"");
        w.string(entityOf(g)->name().view());
    }
    BaseViews bases(g);
    for (auto const& a : written.attributes) {
        w.quotedKey(a.quoted);
        writeAttribute(w, bases.at(a.level), *a.attr, a.kind, texts);
    }
    w.close('}');
}

}  // namespace

namespace {

void writeRoots(std::vector<Ptr<GenericIf>> const& roots, std::ostream& out, ElementTexts* texts) {
    JsonWriter w(out);
    w.open('[');
    for (auto const& g : roots) {
        w.element();
        writeEntity(w, *g, nullptr, texts);
    }
    w.close(']');
}

}  // namespace

void writeInventoryJson(std::vector<Ptr<GenericIf>> const& roots, std::ostream& out) {
    writeRoots(roots, out, nullptr);
}

void writeInventoryJson(std::vector<Ptr<GenericIf>> const& roots, std::ostream& out,
                        ElementTexts& texts) {
    writeRoots(roots, out, &texts);
}

void writeEntityJson(GenericIf& g, ZelAttr const* collection, std::ostream& out,
                     JsonLayout layout) {
    JsonWriter w(out, layout);
    writeEntity(w, g, collection);
}

void writeAttributeJson(GenericIf& g, ZelAttr const& a, std::ostream& out, JsonLayout layout) {
    JsonWriter w(out, layout);
    writeAttribute(w, g, a);
}

namespace {

void writeElement(JsonWriter& w, GenericIf& element, ZelAttr const& a) {
    switch (Zel::attrKind(a)) {
        case AttrKind::instantiatingCollection: writeEntity(w, element, &a); return;
        case AttrKind::valueCollection: writeValueObject(w, element); return;
        default: w.scalar(&element);
    }
}

}  // namespace

void writeElementJson(GenericIf& element, ZelAttr const& a, std::ostream& out, JsonLayout layout) {
    JsonWriter w(out, layout);
    writeElement(w, element, a);
}

void appendAttributeJson(GenericIf& g, ZelAttr const& a, std::string& out, JsonLayout layout) {
    JsonWriter w(out, layout);
    writeAttribute(w, g, a);
}

void appendElementJson(GenericIf& element, ZelAttr const& a, std::string& out, JsonLayout layout) {
    JsonWriter w(out, layout);
    writeElement(w, element, a);
}

}  // namespace PcieInventory
