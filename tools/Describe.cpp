// The registry is read once into plain views (one per type, one per attribute);
// the text and the JSON writers both print those views, so the two forms cannot
// drift apart in what they say.
//
// The registry read here is the one the module's load initializer filled: the
// tool links the InvPcieSwitch library (tools/CMakeLists.txt keeps it needed even
// when no symbol of it is used), so the dynamic loader maps it and runs that
// initializer before main, as a host's dlopen would. The tool does not dlopen the
// library itself: a second load of the same file would hand back the mapped copy
// and run nothing again, so it would show nothing the link does not.
#include "tools/Describe.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Type.h"
#include "tools/Log.h"

namespace PcieInventory {

namespace {

using Zel::ZelAttr;
using Zel::ZelType;
// Keys in the order written, so that the JSON reads like the text form.
using Json = nlohmann::ordered_json;

// ---- views of the registry

struct ArgView {
    std::string name;
    std::string type;
};

struct AttrView {
    std::string name;
    Zel::AttributeId id = 0;
    std::string kind;
    std::string valueType;  // empty: none
    std::string keyType;    // empty: none
    std::uint32_t flags0 = 0;
    std::uint32_t flags1 = 0;
    unsigned introspection = 0;
    std::string keyMember;  // empty: none
    std::vector<ArgView> elementArgs;
    bool elementNameFromKey = false;
    bool instantiating = false;
};

struct TypeView {
    std::string name;
    std::string base;  // empty: none
    std::size_t size = 0;
    std::uint32_t flags0 = 0;
    std::uint32_t flags1 = 0;
    bool valueType = false;
    bool entity = false;
    bool genericIf = false;
    std::vector<ArgView> ctorArgs;
    std::string defaultCollection;  // empty: none
    std::vector<AttrView> attrs;
};

std::string typeName(ZelType const* type) {
    return type ? type->displayName().str() : std::string();
}

// Name / type-name pairs as the registry keeps them: two queues in step, where a
// name may for a moment have no type name yet.
std::vector<ArgView> args(std::vector<Zel::String8> const& names,
                          std::vector<Zel::String8> const& types) {
    std::vector<ArgView> out;
    out.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        out.push_back({names[i].str(), i < types.size() ? types[i].str() : std::string()});
    return out;
}

AttrView view(ZelAttr const& attr) {
    AttrView v;
    v.name = attr.name().str();
    v.id = attr.id();
    Zel::AttrKind const kind = Zel::attrKind(attr);
    v.kind = Zel::attrKindName(kind);
    v.instantiating = kind == Zel::AttrKind::instantiatingCollection;
    v.valueType = typeName(attr.valueType());
    v.keyType = typeName(attr.keyType());
    v.flags0 = attr.flags().word0();
    v.flags1 = attr.flags().word1();
    v.introspection = attr.introspectionFlags().value();
    v.keyMember = attr.keyMemberName().str();
    v.elementArgs = args(attr.elementConstructorArgNames(), attr.elementConstructorArgTypes());
    v.elementNameFromKey = attr.elementNameFromKey();
    return v;
}

TypeView view(ZelType const& type) {
    TypeView v;
    v.name = type.displayName().str();
    v.base = typeName(type.baseType());
    v.size = type.size();
    v.flags0 = type.typeFlags().word0();
    v.flags1 = type.typeFlags().word1();
    v.valueType = type.isValueType();
    v.entity = type.isEntity();
    v.genericIf = type.hasGenericIfSupport();
    v.ctorArgs = args(type.constructorArgNames(), type.constructorArgTypes());
    if (type.defaultCollection())
        v.defaultCollection = type.defaultCollection()->name().str();
    for (auto const& attr : type.attributeQ())
        v.attrs.push_back(view(*attr));
    return v;
}

// ---- text

std::string hex(std::uint32_t value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", width, value);
    return buf;
}

std::string orNone(std::string const& s) {
    return s.empty() ? "-" : s;
}

std::string joined(std::vector<ArgView> const& args) {
    std::string out;
    for (ArgView const& a : args) {
        if (!out.empty())
            out += ", ";
        out += a.name + ": " + orNone(a.type);
    }
    return orNone(out);
}

std::string typeFlagsText(TypeView const& t) {
    std::string out;
    for (auto [set, text] : {std::pair{t.valueType, "value type"}, std::pair{t.entity, "entity"},
                             std::pair{t.genericIf, "generic interface"}}) {
        if (!set)
            continue;
        if (!out.empty())
            out += ", ";
        out += text;
    }
    return orNone(out) + " (" + hex(t.flags0, 8) + " " + hex(t.flags1, 8) + ")";
}

// Columns padded to their widest cell, two spaces apart, no trailing blanks.
class Table {
public:
    Table(std::vector<std::string> header, std::vector<bool> rightAligned)
        : rightAligned_(std::move(rightAligned)) {
        rows_.push_back(std::move(header));
    }
    void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

    void print(std::ostream& os, std::string_view indent) const {
        std::vector<std::size_t> width(rows_.front().size(), 0);
        for (auto const& r : rows_) {
            for (std::size_t c = 0; c < r.size(); ++c)
                width[c] = std::max(width[c], r[c].size());
        }
        for (auto const& r : rows_) {
            std::string line(indent);
            for (std::size_t c = 0; c < r.size(); ++c) {
                std::size_t const pad = width[c] - r[c].size();
                bool const right = c < rightAligned_.size() && rightAligned_[c];
                if (c > 0)
                    line += "  ";
                if (right)
                    line.append(pad, ' ');
                line += r[c];
                if (!right)
                    line.append(pad, ' ');
            }
            line.erase(line.find_last_not_of(' ') + 1);
            os << line << '\n';
        }
    }

private:
    std::vector<bool> rightAligned_;
    std::vector<std::vector<std::string>> rows_;
};

void printText(TypeView const& t, std::ostream& os) {
    os << t.name << '\n';
    Table about({"base", orNone(t.base)}, {});
    about.row({"size", std::to_string(t.size) + " bytes"});
    about.row({"type flags", typeFlagsText(t)});
    about.row({"constructor", joined(t.ctorArgs)});
    about.row({"default collection", orNone(t.defaultCollection)});
    about.row({"attributes", std::to_string(t.attrs.size())});
    about.print(os, "  ");
    if (t.attrs.empty())
        return;

    os << '\n';
    Table attrs({"attribute", "id", "hex", "kind", "value type", "key type", "key member",
                 "flags (word 0, word 1)", "introspection"},
                {false, true, true});
    for (AttrView const& a : t.attrs) {
        attrs.row({a.name, std::to_string(a.id), hex(static_cast<std::uint32_t>(a.id), 0), a.kind,
                   orNone(a.valueType), orNone(a.keyType), orNone(a.keyMember),
                   hex(a.flags0, 8) + " " + hex(a.flags1, 8), hex(a.introspection, 2)});
    }
    attrs.print(os, "    ");

    Table elements({"collection", "element named from key", "element constructor arguments"}, {});
    bool any = false;
    for (AttrView const& a : t.attrs) {
        if (!a.instantiating && a.elementArgs.empty() && !a.elementNameFromKey)
            continue;
        elements.row({a.name, a.elementNameFromKey ? "yes" : "no", joined(a.elementArgs)});
        any = true;
    }
    if (any) {
        os << '\n';
        elements.print(os, "    ");
    }
}

// ---- JSON

Json orNull(std::string const& s) {
    return s.empty() ? Json(nullptr) : Json(s);
}

Json toJson(std::vector<ArgView> const& args) {
    Json out = Json::array();
    for (ArgView const& a : args)
        out.push_back({{"name", a.name}, {"type", orNull(a.type)}});
    return out;
}

Json toJson(TypeView const& t) {
    Json attrs = Json::array();
    for (AttrView const& a : t.attrs) {
        attrs.push_back({
            {"name", a.name},
            {"id", a.id},
            {"kind", a.kind},
            {"valueType", orNull(a.valueType)},
            {"keyType", orNull(a.keyType)},
            {"keyMember", orNull(a.keyMember)},
            {"flags", {hex(a.flags0, 8), hex(a.flags1, 8)}},
            {"introspectionFlags", a.introspection},
            {"elementConstructorArgs", toJson(a.elementArgs)},
            {"elementNameFromKey", a.elementNameFromKey},
        });
    }
    return {
        {"name", t.name},
        {"base", orNull(t.base)},
        {"size", t.size},
        {"typeFlags",
         {{"words", {hex(t.flags0, 8), hex(t.flags1, 8)}},
          {"valueType", t.valueType},
          {"entity", t.entity},
          {"genericInterface", t.genericIf}}},
        {"constructorArgs", toJson(t.ctorArgs)},
        {"defaultCollection", orNull(t.defaultCollection)},
        {"attributes", std::move(attrs)},
    };
}

}  // namespace

int describe(DescribeRequest const& request, std::ostream& out, std::ostream& err) {
    std::vector<Zel::Ptr<ZelType const>> types;
    if (request.typeName.empty()) {
        types = ZelType::typeNodes();
    } else if (auto type = ZelType::typeNode(request.typeName)) {
        types.push_back(type);
    } else {
        Logger(err).error("unknown type '", request.typeName, "'; the known types:");
        for (auto const& known : ZelType::typeNodes())
            err << "  " << known->fullName() << '\n';
        return 2;
    }

    if (request.json) {
        Json list = Json::array();
        for (auto const& type : types)
            list.push_back(toJson(view(*type)));
        out << Json{{"types", std::move(list)}}.dump(2) << '\n';
        return 0;
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i > 0)
            out << '\n';
        printText(view(*types[i]), out);
    }
    return 0;
}

}  // namespace PcieInventory
