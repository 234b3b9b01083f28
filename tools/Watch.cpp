#include "tools/Watch.h"

#include <charconv>
#include <ostream>

#include "runtime/EntityRef.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"
#include "tools/InventoryJson.h"

namespace PcieInventory {

using Zel::GenericIf;
using Zel::Ptr;

namespace {

// Whether a, attribute id of its type, is the inventory's: the runtime's own
// attributes are not.
bool reported(Zel::ZelAttr const* a, Zel::AttributeId id) {
    return a && Zel::attrKind(*a) != Zel::AttrKind::internal && id != 128 && id != 129;
}

// The element of collection a of g at key k (of a's key type); null when it
// holds none.
Ptr<GenericIf> elementAt(GenericIf& g, Zel::ZelAttr const& a, Ptr<GenericIf> const& k) {
    // A map answers a key it lacks with a default value: asked first.
    Ptr<GenericIf> has = g.attributeOp({a.id(), GenericIf::kContains}, k, nullptr);
    if (!has || !Zel::genericArg<bool>(has.ptr(), "contains"))
        return nullptr;
    return g.attributeOp({a.id(), GenericIf::kGet}, k, nullptr);
}

// The base type of e's that first held a, a scalar or a reference, when its
// generic object serves e and answers as e's own does; null otherwise.
Zel::ZelType const* server(Zel::Entity& e, Zel::ZelAttr const& a) {
    if (a.flags().isCollection())
        return nullptr;
    Zel::ZelType const* t = nullptr;
    // The same attribute all the way up: not one that a type below redefines.
    for (Zel::ZelType const* b = e.fwkType()->baseType(); b; b = b->baseType()) {
        Ptr<Zel::ZelAttr const> const up = b->attrById(a.id());
        if (!up || up->name() != a.name() || up->valueType() != a.valueType())
            break;
        t = b;
    }
    if (!t)
        return nullptr;
    try {
        Ptr<GenericIf> const g = t->genericIf_(&e, true);
        if (!g || g->type() != t)
            return nullptr;
        std::string base, own;
        appendAttributeJson(*g, a, base, JsonLayout::compact);
        appendAttributeJson(*Zel::ZelType::genericIf(&e, true), a, own, JsonLayout::compact);
        return base == own ? t : nullptr;
    } catch (Zel::Exception const&) {
        return nullptr;
    }
}

void appendNumber(std::string& out, std::uint64_t n) {
    char digits[20];
    auto const end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

}  // namespace

std::string jsonString(std::string const& s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

void WatchLines::lineStart() {
    out_ << "{\"seq\":" << ++seq_ << ",\"after\":" << after_;
    printed_ = true;
}

void WatchLines::event(std::string_view event, std::uint64_t version, std::string_view rest) {
    line_.assign("{\"seq\":");
    appendNumber(line_, ++seq_);
    line_.append(",\"event\":\"").append(event);
    line_.append("\",\"version\":");
    appendNumber(line_, version);
    line_.append(rest).append("}\n");
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    printed_ = true;
}

void WatchLines::rootLine(Zel::Entity& root) {
    Ptr<GenericIf> g = Zel::ZelType::genericIf(&root, true);
    lineStart();
    out_ << ",\"path\":" << jsonString(Zel::valueToStrepOfRawPtr(&root).str()) << ",\"value\":";
    writeEntityJson(*g, nullptr, out_, JsonLayout::compact);
    out_ << "}\n";
}

void WatchLines::rootArrived(Zel::Entity& root) {
    forgetPaths();
    rootLine(root);
}

void WatchLines::rootGone(Zel::Entity const& root) {
    forgetPaths();
    lineStart();
    out_ << ",\"path\":" << jsonString(Zel::valueToStrepOfRawPtr(&root).str())
         << ",\"removed\":true}\n";
}

void WatchLines::firstCopy() {
    for (auto const& r : roots_.all())
        rootLine(*r);
}

bool describeChange(MirrorRoots const& roots, Zel::Entity& e, Zel::AttributeId id, void const* key,
                    ChangeText& out) {
    Zel::Entity const* top = &e;
    while (Zel::Entity const* p = top->parent())
        top = p;
    if (!roots.holds(top))
        return false;
    Ptr<GenericIf> g = Zel::ZelType::genericIf(&e, true);
    Ptr<Zel::ZelAttr const> a = g->type()->attrById(id);
    if (!reported(a.ptr(), id) || (key && !a->keyType()))
        return false;
    out.path = Zel::valueToStrepOfRawPtr(&e).str();
    out.attribute = a->name().str();
    out.key.clear();
    out.value.clear();
    out.removed = false;
    if (!key) {
        appendAttributeJson(*g, *a, out.value, JsonLayout::compact);
    } else {
        Ptr<GenericIf> k = a->keyType()->genericIf(key, true);
        appendScalarJson(out.key, k.ptr());
        if (Ptr<GenericIf> element = elementAt(*g, *a, k))
            appendElementJson(*element, *a, out.value, JsonLayout::compact);
        else
            out.removed = true;
    }
    return true;
}

WatchLines::Attribute const& WatchLines::attribute(Zel::Entity& e, Zel::AttributeId id) {
    auto const [at, fresh] = attributes_.try_emplace({e.fwkType(), id});
    if (fresh) {
        Ptr<GenericIf> g = Zel::ZelType::genericIf(&e, true);
        Ptr<Zel::ZelAttr const> a = g ? g->type()->attrById(id) : nullptr;
        // An attribute the type does not know counts as a collection of
        // entities: forgetting the paths is always safe.
        at->second.entities = !a || Zel::attrKind(*a) == Zel::AttrKind::instantiatingCollection;
        if (reported(a.ptr(), id)) {
            at->second.attr = a;
            appendJsonString(at->second.name, a->name().str());
            at->second.server = server(e, *a);
        }
    }
    return at->second;
}

std::string_view WatchLines::path(Zel::Entity const& e) {
    if (auto const at = paths_.find(&e); at != paths_.end())
        return at->second;
    Zel::Entity const* top = &e;
    while (Zel::Entity const* p = top->parent())
        top = p;
    if (!roots_.holds(top))
        return {};
    if (paths_.size() >= kPathsKept)
        forgetPaths();
    std::string text;
    appendJsonString(text, Zel::valueToStrepOfRawPtr(&e).view());
    return paths_.emplace(&e, std::move(text)).first->second;
}

void WatchLines::forgetPaths() noexcept {
    if (!paths_.empty())
        paths_ = {};
}

void WatchLines::change(Zel::Entity& e, Zel::AttributeId id, void const* key) {
    Attribute const& a = attribute(e, id);
    // A child came or went: an address whose path is kept may now be another
    // entity's, or none.
    if (key && a.entities)
        forgetPaths();
    if (!a.attr || (key && !a.attr->keyType()))
        return;
    std::string_view const at = path(e);
    if (at.empty())
        return;
    Ptr<GenericIf> g =
        a.server ? a.server->genericIf_(&e, true) : Zel::ZelType::genericIf(&e, true);
    // A line goes out whole or not at all, in one write.
    line_.assign("{\"seq\":");
    appendNumber(line_, seq_ + 1);
    line_.append(",\"after\":");
    appendNumber(line_, after_);
    line_.append(",\"path\":").append(at);
    line_.append(",\"attribute\":").append(a.name);
    if (!key) {
        line_.append(",\"value\":");
        appendAttributeJson(*g, *a.attr, line_, JsonLayout::compact);
    } else {
        Ptr<GenericIf> k = a.attr->keyType()->genericIf(key, true);
        line_.append(",\"key\":");
        appendScalarJson(line_, k.ptr());
        if (Ptr<GenericIf> element = elementAt(*g, *a.attr, k)) {
            line_.append(",\"value\":");
            appendElementJson(*element, *a.attr, line_, JsonLayout::compact);
        } else {
            line_.append(",\"removed\":true");
        }
    }
    line_.append("}\n");
    ++seq_;
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    printed_ = true;
}

}  // namespace PcieInventory
