/*
 * Converts entity references between object and text, and keeps the process-wide table of roots
 * where every path starts. Reading takes the first component from that table, then descends one
 * child at a time, asking at each entity how many child collections its type has. With fewer than
 * two, a component is simply the child's name; with more, it may name a collection first.
 * pathCollection uses the same threshold to say which collection a path must name, so the two have
 * to change together or written paths stop reading back.
 */
#include "runtime/EntityRef.h"

#include <map>
#include <string>
#include <vector>

#include "runtime/Type.h"

namespace Zel {

namespace {
// The child collections of an entity of type t: the instantiating collections in
// force in its scope, in queue order.
std::vector<ZelAttr const*> childCollections(ZelType const* t) {
    std::vector<ZelAttr const*> out;
    if (!t)
        return out;
    for (auto const& a : t->attributeQ()) {
        // The lookup by name must return this very attribute: a queue entry whose name resolves to
        // a different attribute of the type is left out.
        if (attrKind(*a) == AttrKind::instantiatingCollection && t->attr(a->name()) == a)
            out.push_back(a.ptr());
    }
    return out;
}

std::map<std::string, Ptr<Entity>>& roots() {
    // Built on the first call, so a root mounted during static initialisation finds the table
    // ready.
    static std::map<std::string, Ptr<Entity>> table;
    return table;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

[[noreturn]] void noEntityAt(TextIt start, TextIt at) {
    throwRangeException(String8("no entity at '" + std::string(start, at) + "'"));
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

void rootIs(Ptr<Entity> const& entity) {
    if (!entity)
        throwRangeException("null ValidPtr");
    roots()[entity->name().str()] = entity;
}

void rootDel(Name const& name) {
    roots().erase(name.str());
}

Ptr<Entity> root(Name const& name) {
    auto it = roots().find(name.str());
    return it == roots().end() ? nullptr : it->second;
}

String8 valueToStrepOfRawPtr(Entity const* entity) {
    return entity ? entity->uriPath() : String8("None");
}

ZelAttr const* pathCollection(Entity const& parent, AttributeId collection) {
    std::vector<ZelAttr const*> const collections = childCollections(parent.fwkType());
    if (collections.size() < 2)
        return nullptr;
    for (ZelAttr const* a : collections) {
        if (a->id() == collection)
            return a;
    }
    // The type has several collections but the given one is not among them. Null therefore does
    // not by itself prove that the child's name alone is enough.
    return nullptr;
}

Ptr<Entity> sequenceToValueOfPtr(TextIt& begin, TextIt end) {
    TextIt b = begin;
    skipSpace(b, end);
    static constexpr char kNone[] = "None";
    // Tested before the slash check, since None is the one accepted text that does not begin with
    // '/'.
    if (end - b >= 4 && std::string(b, b + 4) == kNone) {
        begin = b + 4;
        skipSpace(begin, end);
        return nullptr;
    }
    TextIt const start = b;
    if (b == end || *b != '/') {
        throwRangeException(
            String8("expecting an entity reference but found '" + std::string(b, end) + "'"));
    }
    // One decoded component after a '/', or nothing when none follows.
    auto component = [&](std::string& out) {
        // On false, neither b nor out has changed. A '/' with nothing behind it still counts as a
        // component, an empty one, so "/dir/" goes on to look for a child with an empty name.
        if (b == end || *b != '/')
            return false;
        ++b;
        out.clear();
        // Only a raw '/' or space ends a component; the encoded forms %2F and %20 become part of
        // the name.
        while (b != end && *b != '/' && !isSpace(*b)) {
            if (*b == '%') {
                // Each digit is read only after its position is checked against end, and a bad
                // first digit makes lo negative too, so the single test below covers both. For
                // "%20", hi is 2 and lo is 0, giving 2 * 16 + 0 = 32, a space.
                int hi = b + 1 != end ? hexValue(b[1]) : -1;
                int lo = hi >= 0 && b + 2 != end ? hexValue(b[2]) : -1;
                if (lo < 0)
                    throwRangeException("malformed percent escape in entity reference");
                out += static_cast<char>(hi * 16 + lo);
                b += 3;
            } else {
                out += *b++;
            }
        }
        return true;
    };
    std::string text;
    // The result can be ignored: the check above has established that b stands on a '/'.
    component(text);
    Ptr<Entity> at = root(Name(text));
    if (!at)
        noEntityAt(start, b);
    while (component(text)) {
        std::vector<ZelAttr const*> const collections = childCollections(at->fwkType());
        Entity* child = nullptr;
        if (collections.size() < 2) {
            child = at->zelChild(Name(text));
        } else {
            ZelAttr const* named = nullptr;
            for (ZelAttr const* a : collections) {
                if (a->name().str() == text)
                    named = a;
            }
            TextIt const afterCollection = b;
            std::string name;
            // A collection's name counts as one only when a component follows. A path ending in
            // "/pin" looks for a child called pin instead. Once a collection is taken this way, a
            // missing child is an error and the other collections are not tried.
            if (named && component(name)) {
                child = at->zelChild(named->id(), Name(name));
            } else {
                b = afterCollection;
                std::string found;
                for (ZelAttr const* a : collections) {
                    // The search goes on after a hit, because only a second hit shows that the
                    // name is ambiguous.
                    if (Entity* c = at->zelChild(a->id(), Name(text))) {
                        if (child) {
                            std::string message(1, '\'');
                            message.append(start, b);
                            message += "' is ambiguous: name the collection (";
                            message += found;
                            message += " or ";
                            message += a->name().str();
                            message += ')';
                            throwRangeException(String8(std::move(message)));
                        }
                        child = c;
                        found = a->name().str();
                    }
                }
            }
        }
        if (!child)
            noEntityAt(start, b);
        at = child;
    }
    skipSpace(b, end);
    // The caller's position moves only here and for None, so a failed read leaves it where it was.
    begin = b;
    return at;
}

}  // namespace Zel
