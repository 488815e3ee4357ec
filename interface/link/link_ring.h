// The two rings of "ZQMEMORY": single producer, single consumer, ten slots,
// one index word per side.
//
// A ring is empty when its write index equals its read index and full when
// the write index plus one (mod 10) equals the read index, so at most nine
// records wait. The producer copies the record into the slot at its write
// index and only then stores the new write index (release); the consumer
// loads it (acquire), copies the record out and only then stores its new read
// index (release), which the producer loads (acquire) before it reuses the
// slot. So neither side ever sees a half-written record or overwrites one
// still being read.
//
// Index words written by a peer are taken modulo 10, so a bad value can never
// address memory outside the ring.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "interface/link/link_records.h"

namespace zqlink {

namespace detail {

// The index words lie at 4-byte aligned offsets of a block that starts on a
// page, so they satisfy atomic_ref's alignment; the packed struct cannot
// promise that by itself, so the words are reached through the byte offset.
inline uint32_t* wordAt(void* base, size_t offset) {
    return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(base) + offset);
}

inline uint32_t loadWord(uint32_t* word, std::memory_order order) {
    return std::atomic_ref<uint32_t>(*word).load(order);
}

inline void storeWord(uint32_t* word, uint32_t value, std::memory_order order) {
    std::atomic_ref<uint32_t>(*word).store(value, order);
}

}  // namespace detail

// What a consumer took from a ring.
struct RingRead {
    bool taken = false;  // false: the ring was empty
    int16_t id = 0;      // the record's id (low 16 bits of its first word)
    size_t bytes = 0;    // bytes copied out
};

// A view of one ring inside a mapped ZqLinkBlock. Copyable; owns nothing.
// One object serves the producer, another (usually on the other side) the
// consumer; each calls only its own operations.
class LinkRing {
public:
    LinkRing(uint8_t* slots, size_t slotSize, uint32_t* writeIndex, uint32_t* readIndex)
        : slots_(slots), slotSize_(slotSize), writeIndex_(writeIndex), readIndex_(readIndex) {}

    // The event ring (manager produces, Prandek consumes).
    static LinkRing events(ZqLinkBlock* block) {
        return LinkRing(reinterpret_cast<uint8_t*>(block) + offsetof(ZqLinkBlock, eventSlots),
                        kEventSlotSize,
                        detail::wordAt(block, offsetof(ZqLinkBlock, eventWriteIndex)),
                        detail::wordAt(block, offsetof(ZqLinkBlock, eventReadIndex)));
    }

    // The method ring (Prandek produces, the manager consumes).
    static LinkRing methods(ZqLinkBlock* block) {
        return LinkRing(reinterpret_cast<uint8_t*>(block) + offsetof(ZqLinkBlock, methodSlots),
                        kMethodSlotSize,
                        detail::wordAt(block, offsetof(ZqLinkBlock, methodWriteIndex)),
                        detail::wordAt(block, offsetof(ZqLinkBlock, methodReadIndex)));
    }

    static constexpr uint32_t next(uint32_t index) { return (index + 1) % kRingSlots; }

    size_t slotSize() const { return slotSize_; }
    uint32_t writeIndex() const { return load(writeIndex_); }
    uint32_t readIndex() const { return load(readIndex_); }

    bool empty() const { return writeIndex() == readIndex(); }
    bool full() const { return next(writeIndex()) == readIndex(); }

    // Producer: the slot at the write index, or null while the ring is full.
    uint8_t* producerSlot() const {
        const uint32_t w = load(writeIndex_, std::memory_order_relaxed);
        if (next(w) == load(readIndex_)) return nullptr;
        return slot(w);
    }

    // Producer: hands the record in the producer slot to the consumer.
    void publish() {
        const uint32_t w = load(writeIndex_, std::memory_order_relaxed);
        detail::storeWord(writeIndex_, next(w), std::memory_order_release);
    }

    // Producer: copies size bytes (id first) into the next slot and publishes
    // them. False, with nothing written, while the ring is full or when the
    // record is larger than a slot. Bytes of the slot past size keep what an
    // earlier record left there.
    bool tryWrite(const void* record, size_t size) {
        if (size > slotSize_) return false;
        uint8_t* target = producerSlot();
        if (!target) return false;
        std::memcpy(target, record, size);
        publish();
        return true;
    }

    // Consumer: the slot at the read index, or null while the ring is empty.
    // Writable: the library marks an unknown event id in the slot itself.
    uint8_t* consumerSlot() const {
        const uint32_t r = load(readIndex_, std::memory_order_relaxed);
        if (load(writeIndex_) == r) return nullptr;
        return slot(r);
    }

    // Consumer: gives the slot at the read index back to the producer.
    void release() {
        const uint32_t r = load(readIndex_, std::memory_order_relaxed);
        detail::storeWord(readIndex_, next(r), std::memory_order_release);
    }

    // Consumer: copies the next record out, sizeOf(id) bytes (at most capacity
    // and the slot size), and releases its slot.
    template <typename SizeOfId>
    RingRead tryRead(void* out, size_t capacity, SizeOfId sizeOf) {
        RingRead result;
        const uint8_t* source = consumerSlot();
        if (!source) return result;
        result.taken = true;
        result.id = recordId(source);
        result.bytes = std::min({static_cast<size_t>(sizeOf(result.id)), capacity, slotSize_});
        std::memcpy(out, source, result.bytes);
        release();
        return result;
    }

private:
    static uint32_t load(uint32_t* word, std::memory_order order = std::memory_order_acquire) {
        return detail::loadWord(word, order) % kRingSlots;
    }

    uint8_t* slot(uint32_t index) const { return slots_ + static_cast<size_t>(index) * slotSize_; }

    uint8_t* slots_;
    size_t slotSize_;
    uint32_t* writeIndex_;
    uint32_t* readIndex_;
};

// The owner word of the link: the process id of the application that powered
// the device up, 0 when nobody owns it. Both sides clear it.
inline uint32_t loadAppProcessId(ZqLinkBlock* block) {
    return detail::loadWord(detail::wordAt(block, offsetof(ZqLinkBlock, appProcessId)),
                            std::memory_order_acquire);
}

inline void storeAppProcessId(ZqLinkBlock* block, uint32_t pid) {
    detail::storeWord(detail::wordAt(block, offsetof(ZqLinkBlock, appProcessId)), pid,
                      std::memory_order_release);
}

// The live status bits (LinkStatusFlags): the manager writes them under its
// status lock, the library reads them without one.
inline uint32_t loadStatusFlags(ZqStatusRecord* status) {
    return detail::loadWord(detail::wordAt(status, offsetof(ZqStatusRecord, flags)),
                            std::memory_order_acquire);
}

inline void storeStatusFlags(ZqStatusRecord* status, uint32_t flags) {
    detail::storeWord(detail::wordAt(status, offsetof(ZqStatusRecord, flags)), flags,
                      std::memory_order_release);
}

}  // namespace zqlink
