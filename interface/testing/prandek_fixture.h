// A write folder and a folder holding the fake manager under the first name
// the library tries for the USB device, for tests that open a device.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "interface/common/dll_proxy.h"
#include "interface/testing/fake_manager_control.h"
#include "zq/zq.h"

class PrandekFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("prandek_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        writeFolder_ = root_ / "write";
        managerFolder_ = root_ / "managers";
        std::filesystem::create_directories(writeFolder_);
        std::filesystem::create_directories(managerFolder_);
        installManager("KVMgrEx.bin");
        DllProxy::SetFallbackFolder(managerFolder_.string());
        fakemgr::control().reset();
    }

    void TearDown() override {
        if (handle_) ZQCloseHandle(handle_);
        std::filesystem::remove_all(root_);
    }

    void installManager(const std::string& name) {
        std::filesystem::copy_file(ZQ_FAKE_MANAGER_PATH, managerFolder_ / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // Opens the USB device on the fake manager; the fixture closes it.
    PrandekHandle* open() {
        const intptr_t result = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, writeFolder_.c_str(), writeFolder_.c_str(), 0);
        EXPECT_GT(result, 0);
        handle_ = result > 0 ? reinterpret_cast<PrandekHandle*>(result) : nullptr;
        return handle_;
    }

    void close() {
        ZQCloseHandle(handle_);
        handle_ = nullptr;
    }

    std::filesystem::path root_;
    std::filesystem::path writeFolder_;
    std::filesystem::path managerFolder_;
    PrandekHandle* handle_ = nullptr;
};
