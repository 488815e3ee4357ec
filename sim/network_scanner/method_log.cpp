#include "sim/network_scanner/method_log.h"

#include <algorithm>
#include <cstring>

namespace sim::net {

void MethodLog::append(const uint8_t* record, size_t size) {
    if (blocks_.empty() || blockCapacity_ - blockUsed_ < size) {
        blockCapacity_ = std::max(kBlockBytes, size);
        blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(blockCapacity_));
        blockUsed_ = 0;
    }
    uint8_t* to = blocks_.back().get() + blockUsed_;
    if (size > 0) std::memcpy(to, record, size);
    blockUsed_ += size;
    spans_.push_back({to, size});
}

std::vector<uint8_t> MethodLog::at(size_t index) const {
    const Span& s = spans_.at(index);
    return std::vector<uint8_t>(s.data, s.data + s.size);
}

uint32_t MethodLog::idAt(size_t index) const {
    const Span& s = spans_.at(index);
    uint8_t bytes[4] = {};
    std::memcpy(bytes, s.data, std::min<size_t>(s.size, 4));
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace sim::net
