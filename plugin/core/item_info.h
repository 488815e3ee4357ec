// The items in flight: one record per document the scanner has read and the
// host has not yet been told the end of. The list is used from the host's
// thread and from the interface library's event thread; every operation takes
// the list's lock, and none hands out a reference into it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/support/image_buffer.h"

// A tagged text: entries "<tag>value<tag>", "<" and ">" inside a value stored
// as ";lt" and ";gt".
namespace taggedtext {
// Stores value under tag: replaces the tag's entry when there is one,
// otherwise appends it.
void Store(std::string& text, int32_t tag, const std::string& value);
// The value under tag, or empty.
std::string Read(const std::string& text, int32_t tag);
}  // namespace taggedtext

struct ItemInfo {
    int32_t key = 1;
    int32_t itemNumber = 0;
    int32_t pocket = 1;
    // The pocket the library reported at the document's completion.
    int16_t finalPocket = 0;
    bool outputPending = true;
    bool suspended = false;
    bool completedDuringException = false;
    std::string micrText;
    std::string micrFont;
    std::string ocrText;
    std::string endorseText;
    int32_t hostNumber = 0;
    int32_t endorsePosition = 0;
    bool trailingEdge = false;
    bool upstreamImagesProvided = false;
    // The grey image converted for the host, kept for the item's later
    // deliveries.
    std::shared_ptr<ImageBuffer> imageBuffer = std::make_shared<ImageBuffer>();
    bool upstreamDataSent = false;
};

class ItemInfoList {
public:
    bool Add(int32_t key, int32_t itemNumber, int32_t hostNumber, bool outputPending, bool suspended);
    bool Remove(int32_t key, int32_t itemNumber);
    // A copy of the record, found by item number or by host number.
    bool Find(int32_t key, int32_t number, bool byHostNumber, ItemInfo& out) const;
    bool Contains(int32_t key, int32_t itemNumber) const;
    // Runs change on the record with that item number (or host number) under
    // the lock; false when there is none.
    template <typename F>
    bool Update(int32_t key, int32_t number, bool byHostNumber, F change) {
        std::lock_guard<std::mutex> guard(lock_);
        ItemInfo* item = Locate(key, number, byHostNumber);
        if (item == nullptr) return false;
        change(*item);
        return true;
    }
    // Runs change on every record under the lock.
    template <typename F>
    void ForEach(F change) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& item : items_) change(*item);
    }
    // Host number of an item number, 0 when missing; and the reverse.
    int32_t HostNumber(int32_t key, int32_t itemNumber) const;
    int32_t ItemNumber(int32_t key, int32_t hostNumber) const;
    bool SetHostNumber(int32_t key, int32_t itemNumber, int32_t hostNumber);
    bool SetItemNumber(int32_t key, int32_t hostNumber, int32_t itemNumber);
    // Sets upstream data sent and answers the old value; -1 when missing.
    int32_t TestAndSetUpstreamDataSent(int32_t key, int32_t itemNumber);
    // The stored tagged text of one field (0 MICR, 1 font, 2 OCR, 3 endorsement).
    bool SetText(int32_t key, int32_t itemNumber, int field, int32_t tag, const std::string& value);
    std::string GetText(int32_t key, int32_t itemNumber, int field, int32_t tag, bool* found = nullptr) const;
    bool EntryByIndex(size_t index, int32_t& itemNumber, int32_t& hostNumber, int32_t& key) const;
    size_t Count() const;
    std::vector<int32_t> ItemNumbers() const;
    void Clear();

    enum TextField { kMicrText = 0, kMicrFont = 1, kOcrText = 2, kEndorseText = 3 };

private:
    ItemInfo* Locate(int32_t key, int32_t number, bool byHostNumber) const;

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<ItemInfo>> items_;
};
