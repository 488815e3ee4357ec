#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <filesystem>

#include "interface/link/link_objects.h"
#include "interface/link/link_records.h"
#include "interface/prandek_state.h"
#include "interface/testing/prandek_fixture.h"
#include "platform/kernel_objects.h"

namespace {

using OpenCloseTest = PrandekFixture;

bool managerLoaded(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

TEST_F(OpenCloseTest, OpenResults) {
    const std::string write = writeFolder_.string();
    const std::string missing = (root_ / "missing" / "deeper").string();

    // An unknown device type is refused after the trace folder was made.
    EXPECT_EQ(ZQOpenHandleEx(9, write.c_str(), write.c_str(), 0), ZQ_RESULT_BAD_DEVICE_TYPE);
    EXPECT_TRUE(std::filesystem::is_directory(writeFolder_ / "traces"));
    // A folder that cannot hold "traces" is refused before the type is looked at.
    EXPECT_EQ(ZQOpenHandleEx(9, missing.c_str(), write.c_str(), 0), ZQ_RESULT_NO_TRACE_FOLDER);
    EXPECT_EQ(ZQOpenHandleEx(7, nullptr, write.c_str(), 0), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(ZQOpenHandleEx(7, write.c_str(), nullptr, 0), ZQ_RESULT_BAD_ARGUMENT);

    // The manager's own refusal comes back unchanged and the library is unloaded.
    fakemgr::control().initResult = -1011;
    EXPECT_EQ(ZQOpenHandleEx(7, write.c_str(), write.c_str(), 0), -1011);
    EXPECT_FALSE(managerLoaded(managerFolder_ / "KVMgrEx.bin"));
    // A positive result is no handle.
    fakemgr::control().initResult = 5;
    EXPECT_EQ(ZQOpenHandleEx(7, write.c_str(), write.c_str(), 0), -5);
    EXPECT_EQ(fakemgr::control().initCalls, 2);
    EXPECT_EQ(fakemgr::control().shutdownCalls, 0);

    // No manager library at all. The real USB manager stands in bin/, where
    // the library finds it; the network manager is not built there yet.
    std::filesystem::remove(managerFolder_ / "KVMgrEx.bin");
    EXPECT_EQ(ZQOpenHandleEx(8, write.c_str(), write.c_str(), 0), ZQ_RESULT_NO_MANAGER);
    EXPECT_EQ(prandek::control(), nullptr);
}

TEST_F(OpenCloseTest, SuccessfulOpenGivesTheRecordAndThePropertiesBlock) {
    const std::string config = (root_ / "config").string();
    const intptr_t result = ZQOpenHandleEx(7, writeFolder_.c_str(), config.c_str(), 0x55);
    ASSERT_GT(result, 0);
    handle_ = reinterpret_cast<PrandekHandle*>(result);
    EXPECT_EQ(handle_->size, ZQ_HANDLE_SIZE);
    EXPECT_EQ(handle_->appContext, 0u);
    EXPECT_STREQ(handle_->description, "Quindle Orvane/Nolvan/Dravel Series");
    EXPECT_EQ(handle_->deviceType, 7u);
    EXPECT_EQ(handle_->state, 2u);
    EXPECT_EQ(handle_->openFlags, 0x55u);
    EXPECT_EQ(handle_->reserved1, 0u);
    EXPECT_EQ(fakemgr::control().initWriteFolder, writeFolder_.string());
    EXPECT_EQ(fakemgr::control().initConfigFolder, config);

    platform::Handle mapping = platform::openFileMapping(zqlink::kPropertiesMemoryName);
    ASSERT_TRUE(mapping);
    platform::MappedView view = platform::MappedView::map(mapping);
    ASSERT_TRUE(view);
    const auto* bytes = static_cast<const uint8_t*>(view.data());
    uint32_t valid = 0;
    std::memcpy(&valid, bytes, sizeof valid);
    EXPECT_EQ(valid, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 4), config.c_str());
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 784), writeFolder_.c_str());

    // A second open while the device is open is refused by the manager's
    // guard and leaves the open device alone.
    EXPECT_EQ(ZQOpenHandleEx(7, writeFolder_.c_str(), config.c_str(), 0), -1011);
    EXPECT_NE(prandek::control(), nullptr);
    EXPECT_EQ(handle_->deviceType, 7u);
}

TEST_F(OpenCloseTest, CloseStopsTheLibraryThreadsBeforeTheManager) {
    ASSERT_TRUE(open());
    close();
    EXPECT_EQ(fakemgr::control().shutdownCalls, 1);
    EXPECT_TRUE(fakemgr::control().threadsAtShutdown.empty());
    EXPECT_EQ(prandek::control(), nullptr);
    EXPECT_FALSE(managerLoaded(managerFolder_ / "KVMgrEx.bin"));
    // The guard went with the manager, so the name is free again.
    EXPECT_FALSE(platform::openEvent(zqlink::kUsbManagerGuardName));

    // Closing again, or with a null or foreign record, changes nothing.
    PrandekHandle foreign{};
    foreign.deviceType = 7;
    ZQCloseHandle(&foreign);
    ZQCloseHandle(nullptr);
    EXPECT_EQ(fakemgr::control().shutdownCalls, 1);

    // Open, close, open again in one process.
    ASSERT_TRUE(open());
    EXPECT_NE(prandek::control(), nullptr);
    PrandekHandle* stale = handle_;
    close();
    ZQCloseHandle(stale);
    EXPECT_EQ(fakemgr::control().shutdownCalls, 2);
    EXPECT_EQ(fakemgr::control().initCalls, 2);
}

TEST_F(OpenCloseTest, OpenWithoutArgumentsUsesTheUserTemporaryFolder) {
    ::setenv("TMP", root_.c_str(), 1);
    const intptr_t result = ZQOpenHandle();
    ::unsetenv("TMP");
    ASSERT_GT(result, 0);
    handle_ = reinterpret_cast<PrandekHandle*>(result);
    EXPECT_EQ(fakemgr::control().initWriteFolder, root_.string() + "\\Tolvarin.Runtime\\");
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "Tolvarin.Runtime" / "traces"));
}

TEST(DeviceListTest, Records) {
    PrandekHandle list[3]{};
    uint32_t count = 1;
    EXPECT_EQ(getZQDevices(list, &count), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(getZQDevices(nullptr, &count), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(getZQDevices(list, nullptr), ZQ_RESULT_BAD_ARGUMENT);

    count = 3;
    ASSERT_EQ(getZQDevices(list, &count), ZQ_RESULT_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list[0].deviceType, 7u);
    EXPECT_STREQ(list[0].description, "Quindle Orvane/Nolvan/Dravel Series");
    EXPECT_EQ(list[1].deviceType, 8u);
    EXPECT_STREQ(list[1].description, "Quindle Ostrel Series");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(list[i].size, ZQ_HANDLE_SIZE);
        EXPECT_EQ(list[i].state, 0u);
        EXPECT_EQ(list[i].openFlags, 0u);
    }
    EXPECT_EQ(list[2].size, 0u);  // nothing past the two records
}

}  // namespace
