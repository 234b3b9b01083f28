#include "tools/Watch.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>

#include "runtime/EntityRef.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"
#include "tools/InventoryJson.h"

namespace PcieInventory {

using Zel::Ptr;

std::string jsonString(std::string const& s) {
    bool const plain = std::all_of(s.begin(), s.end(), [](char c) {
        auto const u = static_cast<unsigned char>(c);
        return u >= 0x20 && u <= 0x7e && c != '"' && c != '\\';
    });
    if (plain)
        return '"' + s + '"';
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool WatchLines::attached(Zel::Entity const& e) const {
    Zel::Entity const* top = &e;
    while (Zel::Entity const* p = top->parent())
        top = p;
    return roots_.holds(top);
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

void WatchLines::change(Zel::Entity& e, Zel::AttributeId id, void const* key) {
    if (!attached(e))
        return;
    Ptr<Zel::GenericIf> g = Zel::ZelType::genericIf(&e, true);
    Ptr<Zel::ZelAttr const> a = g->type()->attrById(id);
    // The runtime's own attributes are not the inventory's.
    if (!a || Zel::attrKind(*a) == Zel::AttrKind::internal || id == 128 || id == 129 ||
        (key && !a->keyType()))
        return;
    // A line goes out whole or not at all, in one write.
    line_.clear();
    line_.append(",\"path\":").append(jsonString(Zel::valueToStrepOfRawPtr(&e).str()));
    line_.append(",\"attribute\":").append(jsonString(a->name().str()));
    if (!key) {
        line_.append(",\"value\":");
        appendAttributeJson(*g, *a, line_, JsonLayout::compact);
    } else {
        Ptr<Zel::GenericIf> k = a->keyType()->genericIf(key, true);
        line_.append(",\"key\":").append(scalarJsonText(k.ptr()));
        // A map answers a key it lacks with a default value: asked first.
        Ptr<Zel::GenericIf> has = g->attributeOp({id, Zel::GenericIf::kContains}, k, nullptr);
        Ptr<Zel::GenericIf> element;
        if (has && Zel::genericArg<bool>(has.ptr(), "contains"))
            element = g->attributeOp({id, Zel::GenericIf::kGet}, k, nullptr);
        if (element) {
            line_.append(",\"value\":");
            appendElementJson(*element, *a, line_, JsonLayout::compact);
        } else {
            line_.append(",\"removed\":true");
        }
    }
    head_.assign("{\"seq\":").append(std::to_string(++seq_));
    head_.append(",\"after\":").append(std::to_string(after_));
    head_.append(line_).append("}\n");
    out_.write(head_.data(), static_cast<std::streamsize>(head_.size()));
    printed_ = true;
}

}  // namespace PcieInventory
