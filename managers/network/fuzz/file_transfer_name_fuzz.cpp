// The name field of a file-transfer request over arbitrary bytes: a name is
// refused with an error, or it resolves to a file strictly inside the write
// root's folder "bin", whatever separators, drive letters, dots or case it
// uses.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "managers/network/file_io_protocol.h"
#include "managers/network/file_io_service.h"
#include "platform/paths.h"

namespace {

const std::string& writeRoot() {
    static const std::string& root = *new std::string([] {
        std::filesystem::path d = std::string(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                                  "/zq_transfer_name_fuzz_" + std::to_string(::getpid());
        std::filesystem::create_directories(d / "bin" / "sub");
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(writeRoot(), error);
        });
        return d.string();
    }());
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char field[kvomgr::fileio::kNameBytes];
    std::memset(field, 0, sizeof field);
    std::memcpy(field, data, std::min(size, sizeof field));
    const kvomgr::TransferPath path = kvomgr::composeTransferPath(writeRoot(), field);
    if (path.error != 0) {
        if (path.refusal.empty()) std::abort();
        return 0;
    }
    const std::string inside = platform::resolvePath(writeRoot() + "\\bin") + "/";
    const std::string& resolved = path.resolved;
    if (resolved.size() <= inside.size() || resolved.compare(0, inside.size(), inside) != 0) std::abort();
    // Nothing after the folder climbs back out of it.
    const std::string rest = resolved.substr(inside.size());
    if (rest == ".." || rest.rfind("../", 0) == 0 || rest.find("/../") != std::string::npos ||
        (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "/..") == 0))
        std::abort();
    return 0;
}
