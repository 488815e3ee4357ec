// The simulated scanner's record of every method it read, in order. Records
// lie back to back in large blocks that are allocated without being touched,
// so that keeping one costs its copy, not a growth of the heap (a system call
// that remaps memory) for each record, which on one core the manager's round
// trip would pay for.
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
        size_t size;
    };
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    size_t blockUsed_ = 0, blockCapacity_ = 0;  // of the last block
    std::vector<Span> spans_;
};

}  // namespace sim::net
