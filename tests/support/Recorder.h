// Recording observers: each callback appends "tag:callback key" to a shared log,
// then runs an optional hook, so tests can check order and play hostile observers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"

namespace testing_support {

// Test observers that turn callbacks into lines of text in a shared log. A test makes a Log,
// builds recorders on it with a tag each, and attaches them to entities. Each override formats its
// callback's name and key and passes them to record(), which appends the line and then runs the
// test's hook. Recorders that share a log show the order of callbacks across observers, not just
// within one.
struct Log {
    std::vector<std::string> entries;
    void add(std::string s) { entries.push_back(std::move(s)); }
    void clear() { entries.clear(); }
};

// Puts an observer on an entity's list.
template <class O, class E>
void attach(O const& observer, E const& entity) {
    observer->notifierIs(entity);
    observer->isRegisteredNotifieeIs(true);
}

// Base is the notifiee interface of one entity type. What is common to the recorders lives here,
// and a derived class only adds overrides that name their callbacks.
template <class Base>
class Recording : public Base {
public:
    // The log is kept by pointer and not owned, so it must outlive the recorder.
    Recording(std::string tag, Log& log) : tag_(std::move(tag)), log_(&log) {}
    // Runs after the callback has been logged; may throw or change anything.
    std::function<void()> hook;
    // When set, the observer reports itself as a replication state agent.
    bool streamAdapter = false;

    // Read at each call, so a test can set the flag after construction.
    bool isStreamAdapter() const override { return streamAdapter; }
    // The base handler runs first. The entry is added directly and not through record(), so the
    // hook, which may be what threw, does not run again here.
    void onNotificationException(Zel::AttributeId id) override {
        Base::onNotificationException(id);
        log_->add(tag_ + ":exception " + std::to_string(id));
    }
    void onZeroReferences() override { record("zeroReferences"); }

protected:
    // The entry is added before the hook runs, so it stays in the log when the hook throws.
    // Callbacks that the hook itself triggers are logged after it.
    void record(std::string what) {
        log_->add(tag_ + ":" + what);
        if (hook)
            hook();
    }

private:
    // Tells apart recorders on one log: tag "a" and switch "sw0" give "a:pcieSwitch sw0".
    std::string tag_;
    Log* log_;
};

class DirRecorder : public Recording<Inventory::PcieSwitchDir::NotifieeConst> {
public:
    using Recording::Recording;
    void onPcieSwitch(Zel::Name const& name) override { record("pcieSwitch " + name.str()); }
    void onIsNondestructing() override { record("isNondestructing"); }
};

class SwitchRecorder : public Recording<Inventory::PcieSwitch::NotifieeConst> {
public:
    using Recording::Recording;
    void onManaged() override { record("managed"); }
    void onBiosConfig() override { record("biosConfig"); }
    void onUpstreamBridge() override { record("upstreamBridge"); }
    void onSlotKind() override { record("slotKind"); }
    void onDescription() override { record("description"); }
    void onUpstreamBus() override { record("upstreamBus"); }
    void onPin(Inventory::GpioPinId id) override { record("pin " + std::to_string(id.value())); }
    void onBridge(Zel::Name const& name) override { record("bridge " + name.str()); }
    // The port is promoted to int for to_string, so port 3 is logged as "3" and not as a
    // character.
    void onUnusedPort(std::uint8_t port) override { record("unusedPort " + std::to_string(port)); }
    void onNonTransparentDevice(Zel::Name const& name) override {
        record("nonTransparentDevice " + name.str());
    }
};

class NtdRecorder : public Recording<Inventory::NonTransparentDevice::NotifieeConst> {
public:
    using Recording::Recording;
    void onPciComponent() override { record("pciComponent"); }
    void onPciDevice() override { record("pciDevice"); }
    void onType() override { record("type"); }
    void onCommandSequence(std::uint32_t id) override {
        record("commandSequence " + std::to_string(id));
    }
};

class StandaloneDirRecorder : public Recording<Inventory::StandalonePciBridgeDir::NotifieeConst> {
public:
    using Recording::Recording;
    void onStandalonePciBridge(Zel::Name const& name) override {
        record("standalonePciBridge " + name.str());
    }
};

// An observer of the component base class only.
class ComponentRecorder : public Recording<Inventory::ComponentBase::NotifieeConst> {
public:
    using Recording::Recording;
    // Gives the same text as the switch recorder's description entry; only the tag tells which
    // observer was called.
    void onDescription() override { record("description"); }
    void onModelName() override { record("modelName"); }
    void onUNum() override { record("uNum"); }
    void onIsNondestructing() override { record("isNondestructing"); }
};

}  // namespace testing_support
