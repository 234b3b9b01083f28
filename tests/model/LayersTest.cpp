// The model linked alone, as model_tests link it: what the layers above would
// serve answers with an error that names the missing layer, and the entities
// work without them.
#include <gtest/gtest.h>

#include <string>

#include "model/PcieSwitchDir.h"
#include "model/Types.h"
#include "runtime/Exception.h"
#include "runtime/attrlog/Memory.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "support/ErrorText.h"

namespace {

using testing_support::errorText;

TEST(ModelAlone, TypeObjectsAndAgentsNameTheLayerThatIsNotLinked) {
    auto dir = Inventory::pcieSwitchDirFactory("d");
    auto sw = dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x50), 1);
    EXPECT_EQ(sw->slotId(), 1u) << "the model works without the layers above";

    EXPECT_NE(errorText([] {
                  Inventory::PcieSwitch::_fwkType();
              }).find("Inventory::PcieSwitch: the module's registration is not linked"),
              std::string::npos);
    EXPECT_NE(errorText([&] {
                  dir->fwkType();
              }).find("Inventory::PcieSwitchDir: the module's registration is not linked"),
              std::string::npos);

    Zel::Ptr<Zel::NboAttrLog::Out> out(Zel::MemoryConnection::logOut());
    EXPECT_NE(errorText([&] {
                  dir->zelNboAttrLogSaIs(Zel::StreamAdapter::kNotifyFlag, 0, out, nullptr);
              }).find("Inventory::PcieSwitchDir: the module's replication is not linked"),
              std::string::npos);
    EXPECT_TRUE(dir->zelHasAttrLogInterface());
}

}  // namespace
