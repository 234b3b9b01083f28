#include "tools/Watch.h"

#include <ostream>

#include "runtime/EntityRef.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"
#include "tools/InventoryJson.h"

namespace PcieInventory {

using Zel::Ptr;

std::string jsonString(std::string const& s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

void WatchLines::lineStart() {
    out_ << "{\"seq\":" << ++seq_ << ",\"after\":" << after_;
    printed_ = true;
}

void WatchLines::event(char const* event, std::string const& rest) {
    out_ << "{\"seq\":" << ++seq_ << ",\"event\":\"" << event << "\"" << rest << "}\n";
    printed_ = true;
}

void WatchLines::rootLine(Zel::Entity& root) {
    Ptr<Zel::GenericIf> g = Zel::ZelType::genericIf(&root, true);
    lineStart();
    out_ << ",\"path\":" << jsonString(Zel::valueToStrepOfRawPtr(&root).str()) << ",\"value\":";
    writeEntityJson(*g, nullptr, out_, JsonLayout::compact);
    out_ << "}\n";
}

void WatchLines::rootArrived(Zel::Entity& root) {
    rootLine(root);
}

void WatchLines::rootGone(Zel::Entity const& root) {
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
    Ptr<Zel::GenericIf> g = Zel::ZelType::genericIf(&e, true);
    Ptr<Zel::ZelAttr const> a = g->type()->attrById(id);
    // The runtime's own attributes are not the inventory's.
    if (!a || Zel::attrKind(*a) == Zel::AttrKind::internal || id == 128 || id == 129 ||
        (key && !a->keyType()))
        return false;
    out.path = Zel::valueToStrepOfRawPtr(&e).str();
    out.attribute = a->name().str();
    out.key.clear();
    out.value.clear();
    out.removed = false;
    if (!key) {
        appendAttributeJson(*g, *a, out.value, JsonLayout::compact);
    } else {
        Ptr<Zel::GenericIf> k = a->keyType()->genericIf(key, true);
        out.key = scalarJsonText(k.ptr());
        // A map answers a key it lacks with a default value: asked first.
        Ptr<Zel::GenericIf> has = g->attributeOp({id, Zel::GenericIf::kContains}, k, nullptr);
        Ptr<Zel::GenericIf> element;
        if (has && Zel::genericArg<bool>(has.ptr(), "contains"))
            element = g->attributeOp({id, Zel::GenericIf::kGet}, k, nullptr);
        if (element)
            appendElementJson(*element, *a, out.value, JsonLayout::compact);
        else
            out.removed = true;
    }
    return true;
}

void WatchLines::change(Zel::Entity& e, Zel::AttributeId id, void const* key) {
    if (!describeChange(roots_, e, id, key, change_))
        return;
    // A line goes out whole or not at all, in one write.
    line_.assign("{\"seq\":").append(std::to_string(++seq_));
    line_.append(",\"after\":").append(std::to_string(after_));
    line_.append(",\"path\":").append(jsonString(change_.path));
    line_.append(",\"attribute\":").append(jsonString(change_.attribute));
    if (key)
        line_.append(",\"key\":").append(change_.key);
    if (change_.removed)
        line_.append(",\"removed\":true");
    else
        line_.append(",\"value\":").append(change_.value);
    line_.append("}\n");
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    printed_ = true;
}

}  // namespace PcieInventory
