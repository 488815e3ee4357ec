#include "sim/network_scanner/method_log.h"

#include <algorithm>
#include <cstring>

namespace sim::net {

void MethodLog::append(const uint8_t* record, size_t size) {
    size_t kept = size;
    for (uint64_t word = 0; kept >= sizeof word; kept -= sizeof word) {  // eight bytes at a time
        std::memcpy(&word, record + kept - sizeof word, sizeof word);
        if (word != 0) break;
    }
    while (kept > 0 && record[kept - 1] == 0) --kept;
    if (blocks_.empty() || blockCapacity_ - blockUsed_ < kept) {
        blockCapacity_ = std::max(kBlockBytes, kept);
        blocks_.push_back(std::make_unique<uint8_t[]>(blockCapacity_));
        blockUsed_ = 0;
    }
    uint8_t* to = blocks_.back().get() + blockUsed_;
    if (kept > 0) std::memcpy(to, record, kept);
    blockUsed_ += kept;
    spans_.push_back({to, static_cast<uint32_t>(kept), static_cast<uint32_t>(size)});
}

std::vector<uint8_t> MethodLog::at(size_t index) const {
    const Span& s = spans_.at(index);
    std::vector<uint8_t> record(s.size, 0);
    std::copy(s.data, s.data + s.kept, record.begin());
    return record;
}

uint32_t MethodLog::idAt(size_t index) const {
    const Span& s = spans_.at(index);
    uint8_t bytes[4] = {};
    std::memcpy(bytes, s.data, std::min<size_t>(s.kept, 4));
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace sim::net
