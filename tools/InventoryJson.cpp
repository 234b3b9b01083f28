/*
 * Turns JSON documents into trees of runtime entities, and such trees back into JSON or into an
 * indented listing, by asking each type for its attributes instead of naming model classes.
 * Loading runs from loadInventory to loadRoot, which makes and mounts a root, then to loadMembers
 * and loadAttribute, which call each other once per level of children. Writing pairs entityJson
 * with attributeJson in the same way, while printEntity walks the same attribute list for people
 * to read. Reader and writers choose what to do by an attribute's AttrKind. The root table is the
 * state they depend on: loading adds to it as it goes, because entity references are resolved
 * through it.
 */
#include "tools/InventoryJson.h"

#include <fstream>
#include <ostream>
#include <set>

#include "runtime/Builtin.h"
#include "runtime/EntityRef.h"
#include "runtime/GenericValue.h"
#include "runtime/Type.h"

namespace PcieInventory {

namespace {

using json = nlohmann::ordered_json;
using Zel::AttrKind;
using Zel::GenericIf;
using Zel::Ptr;
using Zel::ZelAttr;
using Zel::ZelType;

// ---- reading

// Runs f; an error of the runtime becomes a LoadError at path.
template <class F>
auto guarded(std::string const& path, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (LoadError const&) {
        // LoadError is itself a std::exception, so it has to be caught first. Otherwise an outer
        // call would wrap it again, and the exact inner path, such as /pcieSwitch/0/slotId, would
        // end up inside the reason of a vaguer one.
        throw;
    } catch (std::exception const& e) {
        throw LoadError(path, e.what());
    }
}

// Types are compared by address, which relies on one type object for each type. For these two
// types a JSON string holds the raw characters, so callers convert it with valueToStrep before the
// type parses it.
bool isTextType(ZelType const* t) {
    return t == Zel::Builtin<Zel::String8>::_fwkType() || t == Zel::Builtin<Zel::Name>::_fwkType();
}

Ptr<GenericIf> readValue(json const& v, ZelType const* t, std::string const& path);

// The generic value of type t that a JSON value stands for.
Ptr<GenericIf> valueOf(json const& v, ZelType const* t, std::string const& path) {
    return guarded(path, [&] { return readValue(v, t, path); });
}

// Entity types are looked up by path. Every other type goes through a text that the type's own
// genericIf parses, so no enumeration name or upper limit is checked here; what genericIf throws
// gets its path from valueOf.
Ptr<GenericIf> readValue(json const& v, ZelType const* t, std::string const& path) {
    if (t->isEntity()) {
        if (v.is_null())
            return nullptr;
        if (!v.is_string())
            throw LoadError(path, "expected an entity path or null");
        Ptr<Zel::Entity> e = Zel::strepToValue<Ptr<Zel::Entity>>(v.get<std::string>());
        if (!e)
            return nullptr;
        ZelType const* et = e->fwkType();
        // The entity may be of the attribute's type or of one derived from it. An entity that
        // reports no type is refused too, as it cannot be compared.
        if (!et || (et != t && !et->isDerivedFrom(t))) {
            throw LoadError(path,
                            "'" + v.get<std::string>() + "' is not a " + t->displayName().str());
        }
        return ZelType::genericIf(e.ptr(), false);
    }
    std::string text;
    if (v.is_string()) {
        // Strings of other types are already in text form and pass unchanged: "0x50" reaches the
        // type's parser as 0x50.
        text = isTextType(t) ? Zel::valueToStrep(Zel::String8(v.get<std::string>())).str()
                             : v.get<std::string>();
    } else if (v.is_boolean()) {
        text = v.get<bool>() ? "true" : "false";
    } else if (v.is_number_unsigned()) {
        // This test must come before the signed one, because the JSON library also reports
        // unsigned numbers as integers. A value above the signed 64-bit maximum would be misread
        // there.
        text = std::to_string(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        // The JSON parser stores numbers without a minus sign as unsigned, so from a file this
        // branch sees the negative ones: -1 is refused. Signed values that are not negative can
        // come from a document built in code.
        if (v.get<std::int64_t>() < 0)
            throw LoadError(path, "expected a number no less than 0");
        text = std::to_string(v.get<std::int64_t>());
    } else {
        // Null, fractions, lists and objects end here, so 1.5 is refused whatever the type.
        throw LoadError(path, "expected a value of type " + t->displayName().str());
    }
    // Numbers and booleans have been turned into text by now. Without this test a name given as 5
    // would be passed on as the text "5" instead of being refused.
    if (isTextType(t) && !v.is_string()) {
        throw LoadError(path, "expected a string");
    }
    return t->genericIf(Zel::String8(text), false);
}

ZelType const* typeNamed(std::string const& name, std::string const& path) {
    Ptr<ZelType const> t = ZelType::typeNode(name);
    if (!t)
        throw LoadError(path, "unknown type '" + name + "'");
    // The raw pointer outlives the local Ptr because type objects live until the process ends.
    return t.ptr();
}

// An argument list from the members of object named by names (of types typeNames).
Ptr<GenericIf::List_> argumentList(json const& object, std::vector<Zel::String8> const& names,
                                   std::vector<Zel::String8> const& typeNames,
                                   std::string const& path) {
    // The list follows the order of names, not the order of members in the JSON. names and
    // typeNames run in parallel, so typeNames must be at least as long. Members of object that are
    // not in names are ignored here; callers deal with them.
    Ptr<GenericIf::List_> list = new GenericIf::List_;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string const n = names[i].str();
        auto it = object.find(n);
        if (it == object.end())
            throw LoadError(path, "missing constructor argument '" + n + "'");
        list->itemEnq(valueOf(*it, typeNamed(typeNames[i].str(), path), path + "/" + n));
    }
    return list;
}

void loadMembers(GenericIf& g, json const& object, std::set<std::string> const& consumed,
                 std::string const& path);

void loadAttribute(GenericIf& g, ZelAttr const& a, json const& v, std::string const& path) {
    Zel::AttributeId const id = a.id();
    switch (Zel::attrKind(a)) {
        case AttrKind::scalar:
        case AttrKind::entityReference:
            // The value is converted under the attribute's own path. An error from the set itself
            // is not caught here but in loadMembers, which adds the same path.
            g.attributeOp({id, GenericIf::kSet}, nullptr, valueOf(v, a.valueType(), path));
            return;
        case AttrKind::instantiatingCollection: {
            if (!v.is_array())
                throw LoadError(path, "expected a list of objects");
            // The members that make the element. loadMembers skips them afterwards; otherwise they
            // would be set a second time, and one that is a constructor argument attribute would
            // be refused.
            std::set<std::string> args;
            for (auto const& n : a.elementConstructorArgNames())
                args.insert(n.str());
            // An element named from its key has no name of its own to load.
            if (a.elementNameFromKey())
                args.insert("name");
            for (std::size_t i = 0; i < v.size(); ++i) {
                std::string const at = path + "/" + std::to_string(i);
                if (!v[i].is_object())
                    throw LoadError(at, "expected an object");
                auto list = argumentList(v[i], a.elementConstructorArgNames(),
                                         a.elementConstructorArgTypes(), at);
                // A set on this kind of collection takes an argument list instead of a finished
                // value, makes the element from it and returns the new child.
                Ptr<GenericIf> child = guarded(at, [&] {
                    return g.attributeOp({id, GenericIf::kSet}, nullptr, list);
                });
                if (!child)
                    throw LoadError(at, "the collection made no element");
                // The child has to exist before its other members can be set on it. This call is
                // the recursion that loads deeper levels, with paths growing like
                // /pcieSwitch/0/pin/1.
                loadMembers(*child, v[i], args, at);
            }
            return;
        }
        case AttrKind::valueCollection: {
            if (!v.is_array())
                throw LoadError(path, "expected a list of objects");
            ZelType const* vt = a.valueType();
            for (std::size_t i = 0; i < v.size(); ++i) {
                std::string const at = path + "/" + std::to_string(i);
                if (!v[i].is_object())
                    throw LoadError(at, "expected an object");
                // Checked before the value is made, because argumentList looks up only the names
                // it wants and an extra or misspelt member would pass unnoticed.
                for (auto const& [member, ignored] : v[i].items()) {
                    auto const& names = vt->constructorArgNames();
                    if (std::find(names.begin(), names.end(), Zel::String8(member)) ==
                        names.end()) {
                        throw LoadError(at + "/" + member,
                                        "unknown member of " + vt->displayName().str());
                    }
                }
                auto list =
                    argumentList(v[i], vt->constructorArgNames(), vt->constructorArgTypes(), at);
                // A value is complete once it is made, so all its members go in through the
                // constructor and nothing is set on it later. Making it and adding it share one
                // guard, so either failure names the element.
                guarded(at, [&] {
                    return g.attributeOp({id, GenericIf::kSet}, nullptr,
                                         vt->genericIf(list.ptr(), false));
                });
            }
            return;
        }
        case AttrKind::valueMap: {
            if (!v.is_object())
                throw LoadError(path, "expected an object of key to value");
            for (auto const& member : v.items()) {
                std::string const key = member.key();
                json const& value = member.value();
                std::string const at = path + "/" + key;
                // Keys are object member names: text, read as the key type's text form.
                ZelType const* kt = a.keyType();
                // For {"3": 1} with a number as key type, the text 3 becomes the index and 1 the
                // item, and the error path ends in /3.
                Ptr<GenericIf> index = guarded(at, [&] {
                    return kt->genericIf(
                        isTextType(kt) ? Zel::valueToStrep(Zel::String8(key)) : Zel::String8(key),
                        false);
                });
                Ptr<GenericIf> item = valueOf(value, a.valueType(), at);
                guarded(at, [&] { return g.attributeOp({id, GenericIf::kSet}, index, item); });
            }
            return;
        }
        case AttrKind::constructorArgument:
            // Reached for a constructor argument that the caller did not list as consumed, such as
            // one given among a root's own members.
            throw LoadError(path, "a constructor argument is fixed when the entity is made");
        case AttrKind::internal: throw LoadError(path, "an internal attribute cannot be loaded");
    }
}

void loadMembers(GenericIf& g, json const& object, std::set<std::string> const& consumed,
                 std::string const& path) {
    ZelType const* t = g.type();
    for (auto const& [member, v] : object.items()) {
        // These members were already used to make the entity, so they are neither looked up as
        // attributes nor set.
        if (consumed.count(member))
            continue;
        std::string const at = path + "/" + member;
        Ptr<ZelAttr const> a = t->attr(Zel::Name(member));
        if (!a)
            throw LoadError(at, "unknown attribute of " + t->displayName().str());
        // Catches what loadAttribute leaves unguarded, mainly an attribute refusing the value it
        // is set to, and adds the member's path.
        try {
            loadAttribute(g, *a, v, at);
        } catch (LoadError const&) {
            throw;
        } catch (std::exception const& e) {
            throw LoadError(at, e.what());
        }
    }
}

Ptr<GenericIf> loadRoot(json const& root, std::string const& path) {
    if (!root.is_object())
        throw LoadError(path, "expected an object with a type and a name");
    auto type = root.find("type");
    auto name = root.find("name");
    if (type == root.end() || !type->is_string())
        throw LoadError(path + "/type", "missing type");
    if (name == root.end() || !name->is_string())
        throw LoadError(path + "/name", "missing name");
    ZelType const* t = typeNamed(type->get<std::string>(), path + "/type");
    Ptr<GenericIf::List_> args = new GenericIf::List_;
    // A root's constructor takes its name as the single argument. It is wrapped directly as a
    // Name, so it needs no conversion to text form.
    args->itemEnq(Zel::genericValue(Zel::Name(name->get<std::string>())));
    Ptr<GenericIf> g;
    try {
        g = t->genericIf(args.ptr(), false);
    } catch (std::exception const& e) {
        throw LoadError(path + "/type", e.what());
    }
    // The cast from void is valid because the pointer was requested as a Zel::Entity; the type
    // asked for and the type cast to must stay the same.
    auto* entity =
        static_cast<Zel::Entity*>(const_cast<void*>(g->voidPtrIs(Zel::Entity::_fwkType())));
    // Must come before loadMembers: references are resolved while members are read, so an entity
    // made earlier under this root can be found by its path only if the root is mounted.
    Zel::rootIs(Ptr<Zel::Entity>(entity));
    loadMembers(*g, root, {"type", "name"}, path);
    return g;
}

// ---- writing

std::vector<Ptr<ZelAttr const>> shownAttributes(ZelType const* t) {
    std::vector<Ptr<ZelAttr const>> out;
    for (auto const& a : t->attributeQ()) {
        // The scope's entry is the one in force; a redefinition hides the inherited one.
        if (t->attr(a->name()) != a)
            continue;
        AttrKind const k = Zel::attrKind(*a);
        // 128 is the id by which entityJson and printEntity read the name. They write it
        // themselves, so listing it here would repeat it.
        if (k == AttrKind::internal || a->id() == 128 || a->id() == 129)
            continue;
        out.push_back(a);
    }
    return out;
}

// Gives the JSON form of one value: null for no value, bare booleans and unsigned numbers, and
// strings for the rest.
json scalarJson(GenericIf const* v) {
    if (!v)
        return nullptr;
    ZelType const* t = v->type();
    if (isTextType(t)) {
        // Each cast must name the same type that voidPtrIs was asked for, so Name and String8 need
        // separate branches although both give a string.
        if (t == Zel::Builtin<Zel::Name>::_fwkType()) {
            return static_cast<Zel::Name const*>(v->voidPtrIs(t))->str();
        }
        return static_cast<Zel::String8 const*>(v->voidPtrIs(t))->str();
    }
    if (t == Zel::Builtin<bool>::_fwkType())
        return *static_cast<bool const*>(v->voidPtrIs(t));
    std::string const text = v->strRep().str();
    if (t == Zel::Builtin<unsigned char>::_fwkType() ||
        t == Zel::Builtin<unsigned short>::_fwkType() ||
        t == Zel::Builtin<unsigned int>::_fwkType()) {
        // Going through the decimal text serves all three widths with one conversion, and an
        // unsigned char comes out as a number, not a character.
        return std::stoull(text);
    }
    // Other types keep their text form, such as "activeLow", which readValue hands back to the
    // type's parser unchanged.
    return text;
}

// Calls f(element, key) for each element of the collection a of g.
template <class F>
void forEach(GenericIf& g, ZelAttr const& a, F&& f) {
    // The iterator belongs to this function and is released with iterDel on both ways out. The
    // catch block exists for that alone, since f may throw, and passes the error on.
    GenericIf::AttributeIteratorConst it = g.attributeIteratorConst(a.id());
    try {
        while (g.attributeIterator_nonNull(it)) {
            f(g.attributeIterator_iterObj(it), g.attributeIterator_iterKey(it));
            g.attributeIterator_iterInc(it);
        }
    } catch (...) {
        g.attributeIterator_iterDel(it);
        throw;
    }
    g.attributeIterator_iterDel(it);
}

json entityJson(GenericIf& g, bool withType, bool withName = true);

json attributeJson(GenericIf& g, ZelAttr const& a) {
    switch (Zel::attrKind(a)) {
        case AttrKind::instantiatingCollection: {
            json list = json::array();
            forEach(g, a, [&](Ptr<GenericIf> const& e, Ptr<GenericIf const> const&) {
                // Elements carry no type, because the collection decides it when loading. The name
                // is left out when it comes from the key, matching the loader, which skips such a
                // name.
                list.push_back(entityJson(*e, false, !a.elementNameFromKey()));
            });
            return list;
        }
        case AttrKind::valueCollection: {
            json list = json::array();
            forEach(g, a, [&](Ptr<GenericIf> const& v, Ptr<GenericIf const> const&) {
                json o = json::object();
                // Writes exactly the members that argumentList will ask for, in constructor order.
                // This relies on the value type having an attribute of the same name for each
                // constructor argument.
                for (auto const& n : v->type()->constructorArgNames()) {
                    auto field =
                        v->attributeOp({v->attributeId(n), GenericIf::kGet}, nullptr, nullptr);
                    o[n.str()] = scalarJson(field.ptr());
                }
                list.push_back(o);
            });
            return list;
        }
        case AttrKind::valueMap: {
            json map = json::object();
            forEach(g, a, [&](Ptr<GenericIf> const& v, Ptr<GenericIf const> const& key) {
                map[key->strRep().str()] = scalarJson(v.ptr());
            });
            return map;
        }
        case AttrKind::entityReference: {
            auto v = g.attributeOp({a.id(), GenericIf::kGet}, nullptr, nullptr);
            // The text form of a reference is the entity's path. No entity becomes null, which
            // readValue turns back into no entity.
            return v ? json(v->strRep().str()) : json(nullptr);
        }
        // Takes scalars and constructor arguments. Internal attributes do not get here from
        // entityJson, as shownAttributes drops them.
        default: {
            auto v = g.attributeOp({a.id(), GenericIf::kGet}, nullptr, nullptr);
            return scalarJson(v.ptr());
        }
    }
}

json entityJson(GenericIf& g, bool withType, bool withName) {
    json o = json::object();
    // The JSON type in use keeps insertion order, so type and name stand first and the attributes
    // follow in the order of shownAttributes.
    ZelType const* t = g.type();
    if (withType)
        o["type"] = t->displayName().str();
    if (withName) {
        auto name = g.attributeOp({128, GenericIf::kGet}, nullptr, nullptr);
        o["name"] = scalarJson(name.ptr());
    }
    for (auto const& a : shownAttributes(t))
        o[a->name().str()] = attributeJson(g, *a);
    return o;
}

// Whether v is its type's default value (a value type's default, or no entity).
bool isDefault(GenericIf const* v, ZelAttr const& a) {
    if (!v)
        return true;
    ZelType const* t = a.valueType();
    // Entities, and types without a value codec, have no default to compare with here, so they
    // count as changed and are printed.
    if (t->isEntity() || !t->valueCodec())
        return false;
    // A null pointer makes the type's default value, and the comparison is by text form. If that
    // default reads 0, an attribute holding 0 is left off the line.
    return t->genericIf(static_cast<void const*>(nullptr), true)->strRep() == v->strRep();
}

// An entity on one line (its name, type, constructor arguments and the other
// attributes that differ from their defaults), then each collection, indented.
void printEntity(GenericIf& g, std::ostream& out, int depth) {
    std::string const indent(static_cast<std::size_t>(depth) * 2, ' ');
    ZelType const* t = g.type();
    auto name = g.attributeOp({128, GenericIf::kGet}, nullptr, nullptr);
    out << indent << scalarJson(name.ptr()).get<std::string>() << "  (" << t->displayName() << ")";
    // Child collections are put aside until the entity's own line is finished, since each of them
    // prints lines of its own.
    std::vector<Ptr<ZelAttr const>> children;
    for (auto const& a : shownAttributes(t)) {
        AttrKind const kind = Zel::attrKind(*a);
        if (kind == AttrKind::instantiatingCollection) {
            children.push_back(a);
        } else if (kind == AttrKind::valueCollection || kind == AttrKind::valueMap) {
            // Collected first so that an empty collection or map prints nothing. A map with key 3
            // and value 1 under unusedPort prints as unusedPort=[3: 1].
            std::string items;
            forEach(g, *a, [&](Ptr<GenericIf> const& v, Ptr<GenericIf const> const& key) {
                items += items.empty() ? "" : ", ";
                if (kind == AttrKind::valueMap)
                    items += key->strRep().str() + ": ";
                items += v->strRep().str();
            });
            if (!items.empty())
                out << "  " << a->name() << "=[" << items << "]";
        } else {
            auto v = g.attributeOp({a->id(), GenericIf::kGet}, nullptr, nullptr);
            // Constructor arguments are printed even when they equal the default. For other
            // attributes no value counts as default, so None can appear only for a constructor
            // argument.
            if (kind != AttrKind::constructorArgument && isDefault(v.ptr(), *a))
                continue;
            out << "  " << a->name() << "=" << (v ? v->strRep() : Zel::String8("None"));
        }
    }
    out << "\n";
    for (auto const& a : children) {
        // The heading waits for the first element, so an empty collection leaves no heading
        // behind.
        bool first = true;
        forEach(g, *a, [&](Ptr<GenericIf> const& e, Ptr<GenericIf const> const&) {
            if (first)
                out << indent << "  " << a->name() << ":\n";
            first = false;
            // The heading takes one level and the elements the next: for a root at column 0, the
            // heading starts at column 2 and its children at column 4.
            printEntity(*e, out, depth + 2);
        });
    }
}

}  // namespace

std::vector<Ptr<GenericIf>> loadInventory(json const& doc) {
    std::vector<Ptr<GenericIf>> roots;
    std::vector<Zel::Name> mounted;
    try {
        if (doc.is_array()) {
            for (std::size_t i = 0; i < doc.size(); ++i) {
                // Roots in an array are known by position, so errors in the second one start with
                // /1.
                roots.push_back(loadRoot(doc[i], std::string("/").append(std::to_string(i))));
                mounted.push_back(static_cast<Zel::Entity const*>(
                                      roots.back()->voidPtrIs(Zel::Entity::_fwkType()))
                                      ->name());
            }
        } else {
            // A single root has an empty path, so its members read /pcieSwitch/0 with no index in
            // front. LoadError shows the empty path itself as a slash.
            roots.push_back(loadRoot(doc, ""));
        }
    } catch (...) {
        for (auto const& g : roots) {
            Zel::rootDel(
                static_cast<Zel::Entity const*>(g->voidPtrIs(Zel::Entity::_fwkType()))->name());
        }
        if (doc.is_object() && doc.contains("name") && doc["name"].is_string()) {
            Zel::rootDel(Zel::Name(doc["name"].get<std::string>()));
        }
        throw;
    }
    return roots;
}

json inventoryToJson(std::vector<Ptr<GenericIf>> const& roots) {
    // One root is written as a plain object and any other number as an array, empty for no roots.
    // loadInventory accepts both shapes.
    if (roots.size() == 1)
        return entityJson(*roots.front(), true);
    json list = json::array();
    for (auto const& g : roots)
        list.push_back(entityJson(*g, true));
    return list;
}

void printTree(std::vector<Ptr<GenericIf>> const& roots, std::ostream& out) {
    for (auto const& g : roots)
        printEntity(*g, out, 0);
}

// Nothing goes to out until the whole file has loaded, so on a failure the caller gets 2, a
// message on err and no partial output.
int show(ShowRequest const& request, std::ostream& out, std::ostream& err) {
    std::ifstream in(request.file);
    if (!in) {
        err << "pcie-inventory: cannot read '" << request.file << "'\n";
        return 2;
    }
    std::vector<Ptr<GenericIf>> roots;
    try {
        // The parser reads to the end of the stream, so text after the document counts as
        // malformed JSON.
        json const doc = json::parse(in);
        roots = loadInventory(doc);
    } catch (json::parse_error const& e) {
        err << "pcie-inventory: " << request.file << ": malformed JSON: " << e.what() << "\n";
        return 2;
    } catch (std::exception const& e) {
        err << "pcie-inventory: " << request.file << ": " << e.what() << "\n";
        return 2;
    }
    if (request.json) {
        out << inventoryToJson(roots).dump(2) << "\n";
    } else {
        printTree(roots, out);
    }
    return 0;
}

}  // namespace PcieInventory
