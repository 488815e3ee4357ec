// Every property value of the open device, with the accessors' rules: bounds,
// truncation and the results they give. The exports add only what needs the
// control object (the no-device answer, the last error, the image pointer's
// handle check).
//
// The event thread writes values while the application's threads read them,
// so every accessor moves a whole value: numbers, image pointers and the track
// status word are single atomic words (relaxed: no value orders another), and
// texts, byte data, number arrays and paths are copied in and out under one
// lock, never handed out by reference. A pointer and its size are two values:
// they agree while the event that set them is being delivered, as the event
// thread writes nothing during a callback.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "interface/properties/property_holders.h"
#include "interface/properties/property_table.h"

namespace zq {

// Fields of the properties block that hold the three paths, terminator
// included.
inline constexpr uint32_t kPathFieldSize = 780;
inline constexpr uint32_t kStartVersionWords = 4;

enum class PathSlot : uint8_t { Config, Write, Storage };
inline constexpr size_t kPathSlotCount = 3;

// The document data that the next process-document method carries: set by
// setZQpAppDocData, taken by that method.
struct PendingAppDocData {
    bool pending = false;
    uint16_t length = 0;
    uint16_t flags = 0;
};

class PropertyStore {
public:
    PropertyStore();
    ~PropertyStore();
    PropertyStore(const PropertyStore&) = delete;
    PropertyStore& operator=(const PropertyStore&) = delete;

    // Every property to its reset value; StartVersion gets the four version
    // words of the track status block with the count 4. Paths in an attached
    // properties block are left alone: they belong to the block.
    void reset(const std::array<uint16_t, kStartVersionWords>& versionWords = {});

    // Path properties live in the properties block once it exists; each
    // pointer is a field of kPathFieldSize bytes that outlives the store or is
    // detached first. Until then the store keeps them itself.
    void attachPaths(char* config, char* write, char* storage);
    void detachPaths();

    // The status flags word of the track status block (shared memory written
    // by the manager); null detaches. Without it the track status reads 0.
    void attachTrackStatus(const uint32_t* statusFlags);

    // Long, short and track status. A short is widened with its sign on the
    // way out and keeps the low 16 bits on the way in; a track status set is
    // accepted and changes nothing. -1 or ZQ_RESULT_BAD_ARGUMENT for another
    // kind.
    int32_t getLong(PropertyId id) const;
    int32_t setLong(PropertyId id, int32_t value);

    // With a buffer and a size above 0: the text, cut to size - 1 characters
    // with ZQ_RESULT_BAD_ARGUMENT when it does not fit. Without a buffer or
    // with size 0: the property's maximum length. A null text changes
    // nothing; a text beyond the 1023 characters the property can hold keeps
    // its leading part and gives ZQ_RESULT_BAD_ARGUMENT.
    int32_t getText(PropertyId id, char* buffer, int32_t size) const;
    int32_t setText(PropertyId id, const char* text);
    // The whole text, for the method senders.
    std::string text(PropertyId id) const;

    // With a buffer and a size above 0: min(size, stored length) bytes,
    // ZQ_RESULT_BAD_ARGUMENT when size is below the stored length; lengthOut
    // gets the count. Without a buffer or with size 0: the maximum length.
    // The setter keeps at most the property's limit, ZQ_RESULT_BAD_ARGUMENT
    // when the data was longer.
    int32_t getBytes(PropertyId id, void* buffer, int32_t size, int32_t* lengthOut) const;
    int32_t setBytes(PropertyId id, const void* data, uint32_t length);
    // min(size, stored length) bytes to destination, for the method senders;
    // gives the count.
    uint32_t copyBytes(PropertyId id, void* destination, uint32_t size) const;

    // The image pointer as stored (null when no image event set it).
    const void* getImage(PropertyId id) const;
    int32_t setImage(PropertyId id, intptr_t address);

    // The buffer takes kPathFieldSize bytes. A path of kPathFieldSize
    // characters or more is refused with ZQ_RESULT_BAD_ARGUMENT: a cut path
    // names another folder.
    int32_t getPath(PropertyId id, char* buffer) const;
    int32_t setPath(PropertyId id, const char* path);

    // n = min(count, stored count) values out, ZQ_RESULT_BAD_ARGUMENT when
    // count is below the stored count; the setter keeps at most the
    // property's limit, ZQ_RESULT_BAD_ARGUMENT when given more.
    int32_t getLongs(PropertyId id, int32_t* values, uint32_t count, uint32_t* countOut) const;
    int32_t setLongs(PropertyId id, const int32_t* values, uint32_t count);

    // The status flags as they are now (bit 0 hopper empty, bit 1 ID card).
    int32_t trackStatus() const;

    // The image-storage path as last set, for the ready-to-process block.
    std::string keptStoragePath() const;

    // The pending document data, cleared by taking it.
    PendingAppDocData takePendingAppDocData();
    PendingAppDocData pendingAppDocData() const;

private:
    static constexpr size_t kLongs = kindCount(PropertyKind::Long);
    static constexpr size_t kShorts = kindCount(PropertyKind::Short);
    static constexpr size_t kTexts = kindCount(PropertyKind::Text);
    static constexpr size_t kBytes = kindCount(PropertyKind::Bytes);
    static constexpr size_t kImages = kindCount(PropertyKind::Image);
    static constexpr size_t kLongArrays = kindCount(PropertyKind::Longs);

    char* pathField(PropertyId id) const;

    std::array<std::atomic<int32_t>, kLongs> longs_{};
    std::array<std::atomic<int16_t>, kShorts> shorts_{};
    std::array<std::atomic<uintptr_t>, kImages> images_{};
    std::atomic<const uint32_t*> statusFlags_{nullptr};

    // Everything below. Held for one copy in or out only: no other lock is
    // taken and no callback runs while it is held.
    mutable std::mutex lock_;
    std::array<TextHolder, kTexts> texts_{};
    std::array<std::unique_ptr<VARIANT>, kBytes> bytes_;
    std::array<VARIANTLONG, kLongArrays> longArrays_;
    std::array<char*, kPathSlotCount> paths_{};
    char ownPaths_[kPathSlotCount][kPathFieldSize] = {};
    char keptStoragePath_[kPathFieldSize] = {};
    PendingAppDocData pending_;
};

}  // namespace zq
