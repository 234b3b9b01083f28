/*
 * Walks two JSON inventories side by side and hands a sink one object per difference, with the
 * type registry deciding how each member is compared. treeChanges builds a short-lived Diff, which
 * pairs roots by name and type and goes down from there: child collections recurse, lists and maps
 * are matched by key, and the remaining members, constructor arguments apart, are compared whole.
 * The walk runs on copies of the roots, and the pointers it keeps lead into those copies.
 */
#include "tools/TreeChanges.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/EntityRef.h"
#include "runtime/Type.h"

namespace PcieInventory {

namespace {

using json = nlohmann::ordered_json;
using Zel::AttrKind;
using Zel::ZelAttr;
using Zel::ZelType;

// One static null, so that member() can return a reference even when it finds nothing.
json const& nothing() {
    static json const none;
    return none;
}

json const& member(json const& object, std::string const& name) {
    if (!object.is_object())
        return nothing();
    auto it = object.find(name);
    return it == object.end() ? nothing() : *it;
}

// A key's text, for matching elements of two lists.
std::string keyText(json const& key) {
    // A string gives its bare text and other values their JSON text, so the keys "3" and 3 match
    // each other.
    return key.is_string() ? key.get<std::string>() : key.dump();
}

std::vector<json> rootsOf(json const& doc) {
    if (doc.is_array())
        return {doc.begin(), doc.end()};
    if (doc.is_object())
        return {doc};
    return {};
}

// An attribute counts only when lookup by its name leads back to it, so one hidden behind another
// of the same name is left out.
bool hasSeveralCollections(ZelType const* t) {
    int n = 0;
    for (auto const& a : t->attributeQ()) {
        if (t->attr(a->name()) == a && Zel::attrKind(*a) == AttrKind::instantiatingCollection)
            ++n;
    }
    return n > 1;
}

class Diff {
public:
    explicit Diff(ChangeSink const& sink) : sink_(sink) {}

    void roots(json const& before, json const& after) {
        // Held in a named vector because was points into it until entity() returns.
        std::vector<json> const old = rootsOf(before);
        for (json const& root : rootsOf(after)) {
            std::string const name =
                member(root, "name").is_string() ? root["name"].get<std::string>() : "";
            std::string const path = "/" + Zel::uriComponent(name);
            json const* was = nullptr;
            for (json const& o : old) {
                if (member(o, "name") == root["name"] && member(o, "type") == root["type"])
                    was = &o;
            }
            Zel::Ptr<ZelType const> t = member(root, "type").is_string()
                                            ? ZelType::typeNode(root["type"].get<std::string>())
                                            : nullptr;
            // A root without a partner, or of a type the registry does not know, has nothing to be
            // compared by and is reported whole.
            if (!was || !t) {
                sink_({{"path", path}, {"value", root}});
                continue;
            }
            entity(t.ptr(), path, *was, root);
        }
    }

private:
    void change(std::string const& path, ZelAttr const& a, json const* key, json const& value) {
        json c = {{"path", path}, {"attribute", a.name().str()}};
        if (key)
            c["key"] = *key;
        if (value.is_discarded()) {
            c["removed"] = true;
        } else {
            c["value"] = value;
        }
        sink_(c);
    }
    // Discarded, not null, marks a removal, because null can itself be a new value.
    static json const& removal() {
        static json const r(json::value_t::discarded);
        return r;
    }

    void entity(ZelType const* t, std::string const& path, json const& before, json const& after) {
        for (auto const& [name, value] : after.items()) {
            if (name == "type" || name == "name")
                continue;
            Zel::Ptr<ZelAttr const> a = t->attr(Zel::Name(name));
            if (!a)
                continue;
            json const& old = member(before, name);
            switch (Zel::attrKind(*a)) {
                case AttrKind::instantiatingCollection: children(t, path, *a, old, value); break;
                case AttrKind::valueCollection: list(path, *a, old, value); break;
                case AttrKind::valueMap: map(path, *a, old, value); break;
                case AttrKind::constructorArgument: break;  // compared by the parent
                // A member that before lacks reads as null here, so it is reported unless its new
                // value is null too.
                default:
                    if (old != value)
                        change(path, *a, nullptr, value);
            }
        }
    }

    // The elements of a list in order, and by the text of their key member.
    struct Keyed {
        std::vector<std::pair<std::string, json const*>> order;
        std::unordered_map<std::string, json const*> byKey;
        json const* find(std::string const& k) const {
            auto it = byKey.find(k);
            return it == byKey.end() ? nullptr : it->second;
        }
    };
    // Of two elements with equal key text, byKey keeps the first while order keeps both. A missing
    // list gives an empty result, so the other side's elements all count as added or removed.
    static Keyed keyed(json const& list, std::string const& key) {
        Keyed out;
        if (!list.is_array())
            return out;
        for (json const& e : list) {
            out.order.emplace_back(keyText(member(e, key)), &e);
            out.byKey.emplace(out.order.back().first, &e);
        }
        return out;
    }

    void children(ZelType const* t, std::string const& path, ZelAttr const& a, json const& before,
                  json const& after) {
        std::string const keyName = a.keyMemberName().str();
        auto const old = keyed(before, keyName);
        auto const now = keyed(after, keyName);
        for (auto const& [k, e] : old.order) {
            if (!now.find(k))
                change(path, a, &member(*e, keyName), removal());
        }
        // With one collection an element sits right below its holder, as in /switches/sw0. With
        // several, say a and b, the collection's name goes between, as in /switches/a/sw0, so
        // equal names in a and b stay apart.
        std::string const prefix =
            path + (hasSeveralCollections(t) ? "/" + Zel::uriComponent(a.name().str()) : "") + "/";
        for (auto const& [k, e] : now.order) {
            json const* was = old.find(k);
            bool same = was != nullptr;
            // Another constructor argument means another element: it is reported whole, without a
            // removal before it, and the walk does not go into it.
            for (auto const& n : a.elementConstructorArgNames()) {
                if (same && member(*was, n.str()) != member(*e, n.str()))
                    same = false;
            }
            if (!same) {
                change(path, a, &member(*e, keyName), *e);
                continue;
            }
            std::string const name = a.elementNameFromKey() ? k : keyText(member(*e, "name"));
            entity(a.valueType(), prefix + Zel::uriComponent(name), *was, *e);
        }
    }

    void list(std::string const& path, ZelAttr const& a, json const& before, json const& after) {
        std::string const keyName = a.keyMemberName().str();
        auto const old = keyed(before, keyName);
        auto const now = keyed(after, keyName);
        for (auto const& [k, e] : old.order) {
            if (!now.find(k))
                change(path, a, &member(*e, keyName), removal());
        }
        for (auto const& [k, e] : now.order) {
            json const* was = old.find(k);
            // An entry has no path of its own, so one differing member reports the whole entry.
            if (!was || *was != *e)
                change(path, a, &member(*e, keyName), *e);
        }
    }

    void map(std::string const& path, ZelAttr const& a, json const& before, json const& after) {
        if (before.is_object()) {
            for (auto const& [k, v] : before.items()) {
                if (!after.contains(k)) {
                    json const key = k;
                    change(path, a, &key, removal());
                }
            }
        }
        for (auto const& [k, v] : after.items()) {
            json const& was = member(before, k);
            // member() gives null for a key that before lacks, so a new key is reported even when
            // its value is null.
            if (was.is_null() || was != v) {
                json const key = k;
                change(path, a, &key, v);
            }
        }
    }

    ChangeSink const& sink_;
};

}  // namespace

void treeChanges(json const& before, json const& after, ChangeSink const& sink) {
    Diff(sink).roots(before, after);
}

}  // namespace PcieInventory
