#include <gtest/gtest.h>

#include <filesystem>

#include "interface/common/dll_proxy.h"
#include "interface/testing/prandek_fixture.h"

namespace {

// The fixture's folder stands for the folder of Prandek; each case puts the
// fake manager there under the names it needs.
class ManagerBindingTest : public PrandekFixture {
protected:
    void SetUp() override {
        PrandekFixture::SetUp();
        std::filesystem::remove(managerFolder_ / "KVMgrEx.bin");
    }
    std::string loadedFile(const KVProxy& proxy) {
        return std::filesystem::path(proxy.GetModule().path()).filename().string();
    }
};

TEST_F(ManagerBindingTest, TheSecondNameIsFoundInThePrandekFolder) {
    installManager("MgrData.hex");
    KVProxy proxy(7);
    ASSERT_TRUE(proxy.IsLoaded()) << proxy.LastLoadError();
    EXPECT_EQ(loadedFile(proxy), "MgrData.hex");
    EXPECT_TRUE(proxy.HasManagerEntries());
}

TEST_F(ManagerBindingTest, TheFirstNameWinsOverTheLast) {
    installManager("libKVMgr.so");  // what "KVMgr.dll" finds on this system
    installManager("KVMgrEx.bin");
    KVProxy proxy(7);
    ASSERT_TRUE(proxy.IsLoaded());
    EXPECT_EQ(loadedFile(proxy), "KVMgrEx.bin");
}

TEST_F(ManagerBindingTest, TheDllNameFindsTheLinuxLibrary) {
    installManager("libKVMgr.so");
    KVProxy proxy(7);
    ASSERT_TRUE(proxy.IsLoaded());
    EXPECT_EQ(loadedFile(proxy), "libKVMgr.so");
}

TEST_F(ManagerBindingTest, NetworkNamesAndOtherTypes) {
    installManager("XMgrData.hex");
    KVProxy network(8);
    EXPECT_TRUE(network.IsLoaded());
    EXPECT_EQ(loadedFile(network), "XMgrData.hex");
    KVProxy usb(7);  // nothing under the USB names
    EXPECT_FALSE(usb.IsLoaded());
    KVProxy other(9);
    EXPECT_FALSE(other.IsLoaded());
    EXPECT_FALSE(other.HasManagerEntries());
}

}  // namespace
