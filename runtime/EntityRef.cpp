#include "runtime/EntityRef.h"

#include <map>
#include <string>

namespace Zel {

namespace {
std::map<std::string, Ptr<Entity>>& roots() {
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

Ptr<Entity> sequenceToValueOfPtr(TextIt& begin, TextIt end) {
    TextIt b = begin;
    skipSpace(b, end);
    static constexpr char kNone[] = "None";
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
    Ptr<Entity> at;
    while (b != end && *b == '/') {
        ++b;
        std::string component;
        while (b != end && *b != '/' && !isSpace(*b)) {
            if (*b == '%') {
                int hi = b + 1 != end ? hexValue(b[1]) : -1;
                int lo = hi >= 0 && b + 2 != end ? hexValue(b[2]) : -1;
                if (lo < 0)
                    throwRangeException("malformed percent escape in entity reference");
                component += static_cast<char>(hi * 16 + lo);
                b += 3;
            } else {
                component += *b++;
            }
        }
        Name const name(component);
        at = at ? Ptr<Entity>(at->zelChild(name)) : root(name);
        if (!at) {
            throwRangeException(String8("no entity at '" + std::string(start, b) + "'"));
        }
    }
    skipSpace(b, end);
    begin = b;
    return at;
}

}  // namespace Zel
