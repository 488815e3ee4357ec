#include "platform/network_share.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/text.h"

namespace platform {

std::string remoteNameAsMountSource(std::string_view remoteName) {
    std::string source(remoteName);
    for (char& c : source)
        if (c == '\\') c = '/';
    while (source.size() > 2 && source.back() == '/') source.pop_back();
    return source;
}

namespace {

// Mount points hold their octal escapes ("\040" for a blank) in the table.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

class MountTableShare final : public NetworkShare {
public:
    uint32_t getConnection(std::string_view localName, std::string& remoteName) override {
        remoteName.clear();
        std::string folder = resolvePath(std::string(localName) + "\\");
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        std::ifstream mounts("/proc/self/mounts");
        std::string line;
        while (std::getline(mounts, line)) {
            std::istringstream fields(line);
            std::string source, target;
            fields >> source >> target;
            if (unescapeMountField(target) == folder) {
                remoteName = unescapeMountField(source);
                for (char& c : remoteName)
                    if (c == '/') c = '\\';
                return kShareOk;
            }
        }
        return kShareNotConnected;
    }

    uint32_t addConnection(std::string_view localName, std::string_view remoteName, std::string_view,
                           const settings::Secret&) override {
        std::string current;
        if (getConnection(localName, current) != kShareOk) return kShareBadNetName;
        return equalNoCase(remoteNameAsMountSource(current), remoteNameAsMountSource(remoteName))
                   ? kShareOk
                   : kShareAlreadyAssigned;
    }

    uint32_t cancelConnection(std::string_view localName) override {
        std::string current;
        // A mount made by the administrator is not ours to take away.
        return getConnection(localName, current) == kShareOk ? kShareDeviceInUse : kShareNotConnected;
    }
};

MountTableShare& mountTable() {
    static MountTableShare instance;
    return instance;
}

std::atomic<NetworkShare*> installedShare{nullptr};

}  // namespace

NetworkShare& networkShare() {
    NetworkShare* current = installedShare.load(std::memory_order_acquire);
    return current ? *current : mountTable();
}

void setNetworkShare(NetworkShare* replacement) { installedShare.store(replacement, std::memory_order_release); }

}  // namespace platform
