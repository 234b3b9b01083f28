/*
 * Adds one switch to a new directory and returns 0 if exactly one is counted.
 */
#include <model/PcieSwitchDir.h>

int main() {
    auto dir = Inventory::pcieSwitchDirFactory("dir");
    dir->pcieSwitchIs("sw", Hardware::SmbusDeviceId(0x50), 1);
    return dir->pcieSwitchCount() == 1 ? 0 : 1;
}
