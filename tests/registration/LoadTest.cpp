// Loading the module into a process that has only the runtime.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "runtime/Introspection.h"
#include "runtime/Type.h"

namespace {

char const* const kNames[] = {"Inventory::StandalonePciBridgeDir", "Inventory::PcieSwitchDir",
                              "Inventory::PcieSwitch", "Inventory::NonTransparentDevice",
                              "Inventory::NonTransparentCommand"};

void* load() {
    void* handle = dlopen(INVPCIESWITCH_MODULE, RTLD_NOW | RTLD_GLOBAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

std::size_t attributeCount(char const* type) {
    auto t = Zel::ZelType::typeNode(type);
    return t ? t->attributeQ().size() : 0;
}

// What a load does depends on what was loaded before in the same process, so each
// scenario runs in a process of its own (the binary started again for that test
// alone), whatever order the tests run in and however they are started.
template <class Scenario>
void inFreshProcess(Scenario&& scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            scenario();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Load, RegistersEveryTypeOnce) {
    inFreshProcess([] {
        EXPECT_FALSE(Zel::ZelType::typeNode("Inventory::PcieSwitch")) << "not before the load";
        load();
        for (char const* n : kNames)
            EXPECT_GT(attributeCount(n), 0u) << n;
        std::size_t const before = attributeCount("Inventory::PcieSwitchDir");
        auto* again = reinterpret_cast<void (*)()>(
            dlsym(RTLD_DEFAULT, "_ZN9Inventory20zelInitInvPcieSwitchEv"));
        ASSERT_NE(again, nullptr);
        again();
        EXPECT_EQ(attributeCount("Inventory::PcieSwitchDir"), before) << "registration runs once";
    });
}

TEST(Load, WaitsForTheReactorAndRegistersWhenItIsReady) {
    inFreshProcess([] {
        Zel::IntrospectionReactor::global()->state()->enabledIs(false);
        load();
        for (char const* n : kNames) {
            ASSERT_TRUE(Zel::ZelType::typeNode(n)) << n << ": the type objects exist regardless";
            EXPECT_EQ(attributeCount(n), 0u) << n;
        }
        Zel::IntrospectionReactor::global()->state()->enabledIs(true);
        auto* request = reinterpret_cast<void* (*)()>(
            dlsym(RTLD_DEFAULT, "_ZN9Inventory10PcieSwitch8_fwkTypeEv"));
        ASSERT_NE(request, nullptr);
        request();  // a type object was already there: the request retries the registration
        for (char const* n : kNames)
            EXPECT_GT(attributeCount(n), 0u) << n;
    });
}

// The section .zel.type of the shared object holds the five full names in order.
TEST(Load, TypeNameSectionListsTheFiveTypes) {
    std::ifstream in(INVPCIESWITCH_MODULE, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string const elf = bytes.str();
    ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_LE(eh.e_shoff + std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr), elf.size());
    auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
        return sh;
    };
    Elf64_Shdr const names = section(eh.e_shstrndx);
    std::string contents;
    Elf64_Xword flags = 0;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr const sh = section(i);
        if (std::string(elf.data() + names.sh_offset + sh.sh_name) == ".zel.type") {
            contents.assign(elf.data() + sh.sh_offset, sh.sh_size);
            flags = sh.sh_flags;
        }
    }
    ASSERT_FALSE(contents.empty()) << "no .zel.type section";
    EXPECT_TRUE(flags & SHF_WRITE) << "a writable data section";
    std::vector<std::string> found;
    for (std::size_t at = 0; at < contents.size();) {
        std::size_t end = contents.find('\0', at);
        if (end == std::string::npos)
            end = contents.size();
        if (end > at)
            found.emplace_back(contents.substr(at, end - at));
        at = end + 1;  // zero bytes of padding between entries are skipped
    }
    EXPECT_EQ(found, std::vector<std::string>(std::begin(kNames), std::end(kNames)));
}

}  // namespace
