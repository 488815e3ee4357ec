// The simulated scanner's record of every method it read, in order. Method
// records are mostly zero padding: each is kept up to its last non-zero byte,
// back to back in large blocks made (and so zeroed and paged in) at once.
// Keeping a record then costs a short copy, not a heap allocation of its
// own: the heap's growth and its first touch of fresh pages cost tens of
// microseconds a record, which the manager's round trip would pay on one
// core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim::net {

class MethodLog {
public:
    void append(const uint8_t* record, size_t size);
    size_t size() const { return spans_.size(); }
    std::vector<uint8_t> at(size_t index) const;
    // The record's first four bytes (its id), little-endian.
    uint32_t idAt(size_t index) const;

private:
    static constexpr size_t kBlockBytes = size_t{1} << 20;
    struct Span {
        const uint8_t* data;
        uint32_t kept;  // bytes up to the last non-zero one
        uint32_t size;
    };
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    size_t blockUsed_ = 0, blockCapacity_ = 0;  // of the last block
    std::vector<Span> spans_;
};

}  // namespace sim::net
