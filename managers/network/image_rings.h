// The network manager's seven image rings. Each is a named mapping of fixed
// layout that the interface library maps by name: a reserved head, then per
// slot a 32-bit length and the image bytes. There is no slot table; the slot
// number in E_DOCIMAGECOMPLETE and this layout are the whole contract.
//
// The writer never waits: once every slot holds an image, the oldest is
// overwritten. Only the application link's event writer calls enqueue and
// release, under the link's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/kernel_objects.h"

namespace kvomgr {

inline constexpr uint32_t kGreySlots = 16;
inline constexpr uint32_t kGreySlotBytes = 524800;
inline constexpr uint32_t kGreyHeadBytes = 20;
inline constexpr uint64_t kGreyRingBytes = kGreyHeadBytes + uint64_t{kGreySlots} * (4 + kGreySlotBytes);
inline constexpr uint32_t kColourSlots = 4;
inline constexpr uint32_t kColourSlotBytes = 15553536;
inline constexpr uint32_t kColourHeadBytes = 8;
inline constexpr uint64_t kColourRingBytes = kColourHeadBytes + uint64_t{kColourSlots} * (4 + kColourSlotBytes);
static_assert(kGreyRingBytes == 8396884 && kColourRingBytes == 62214168);

// One ring writer (`CImageQueue` for a grey ring).
class CImageQueue {
public:
    CImageQueue() : CImageQueue(kGreySlots, kGreySlotBytes, kGreyHeadBytes) {}
    virtual ~CImageQueue();
    CImageQueue(const CImageQueue&) = delete;
    CImageQueue& operator=(const CImageQueue&) = delete;

    // Creates the named mapping of the ring's size and maps it whole.
    bool create(std::string_view name);
    // Copies one image into the slot at the write position and advances it;
    // returns the slot written. A null image or length 0 leaves the slot's
    // length 0. An image longer than a slot is not cut: the slot's length
    // stays 0 (stored gives 0) and it is traced.
    int enqueue(const void* image, int32_t length, int32_t* stored = nullptr);
    // Gives back the oldest written slot, if any.
    void release();
    // The next image goes to slot 0.
    void reset();

    uint32_t writePosition() const { return writePosition_; }
    uint32_t readPosition() const { return readPosition_; }
    uint32_t written() const { return written_; }
    uint32_t slotCount() const { return slots_; }
    uint32_t slotBytes() const { return slotBytes_; }
    uint64_t mappingBytes() const { return headBytes_ + uint64_t{slots_} * (4 + slotBytes_); }
    uint8_t* view() const { return static_cast<uint8_t*>(view_.data()); }
    bool created() const { return view_.valid(); }

protected:
    CImageQueue(uint32_t slots, uint32_t slotBytes, uint32_t headBytes, bool quietMapFailure = false)
        : slots_(slots), slotBytes_(slotBytes), headBytes_(headBytes), quiet_(quietMapFailure) {}

private:
    const uint32_t slots_;
    const uint32_t slotBytes_;
    const uint32_t headBytes_;
    const bool quiet_;
    uint32_t writePosition_ = 0;
    uint32_t readPosition_ = 0;
    uint32_t written_ = 0;
    platform::Handle mapping_;
    platform::MappedView view_;
};

// The snippet ring: a grey ring with its one fixed name.
class CImageQueue2 : public CImageQueue {
public:
    static constexpr std::string_view kName = "IMGQMEMORY3";
    CImageQueue2() : CImageQueue(kGreySlots, kGreySlotBytes, kGreyHeadBytes, true) {}
    bool create() { return CImageQueue::create(kName); }
};

class CImageQueueColor : public CImageQueue {
public:
    CImageQueueColor() : CImageQueue(kColourSlots, kColourSlotBytes, kColourHeadBytes) {}
};

// The seven rings in creation order.
struct RingRow {
    std::string_view name;
    std::string_view member;
};
inline constexpr std::array<RingRow, 7> kImageRings = {{
    {"IMGQMEMORY1", "m_frontImageQueue"},
    {"IMGQMEMORY2", "m_front2ImageQueue"},
    {"IMGQMEMORY3", "m_front3ImageQueue"},
    {"IMGQMEMORY4", "m_rearImageQueue"},
    {"IMGQMEMORY5", "m_rear2ImageQueue"},
    {"IMGQMEMORY_FC_BMP", "m_frontColorImageQueue"},
    {"IMGQMEMORY_RC_BMP", "m_rearColorImageQueue"},
}};

class ImageRings {
public:
    // Creates what is missing, in order; the first failure stops with its
    // console text and trace. Rings once created stay until destruction.
    bool create();
    bool created() const;
    // Every ring's next image goes to slot 0.
    void resetAll();
    // release on every ring, times times.
    void releaseAll(int times);

    CImageQueue m_frontImageQueue;
    CImageQueue m_front2ImageQueue;
    CImageQueue2 m_front3ImageQueue;
    CImageQueue m_rearImageQueue;
    CImageQueue m_rear2ImageQueue;
    CImageQueueColor m_frontColorImageQueue;
    CImageQueueColor m_rearColorImageQueue;

    // In the order of kImageRings.
    std::array<CImageQueue*, 7> all() {
        return {&m_frontImageQueue, &m_front2ImageQueue, &m_front3ImageQueue, &m_rearImageQueue,
                &m_rear2ImageQueue, &m_frontColorImageQueue, &m_rearColorImageQueue};
    }
};

// The library's rings: built when the library is loaded, unmapped when it is
// unloaded.
ImageRings& TheImageRings();

}  // namespace kvomgr
