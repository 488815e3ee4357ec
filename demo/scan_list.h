// Every scanned document of the demo is an Entry: its number, its three code
// lines and a copy of its images. The scan list owns finished entries through
// a Batch and shows one row per document.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QListWidget>
#include <QListWidgetItem>

// Image slots of an entry, in the order the thumbnails show them.
enum ImageSlot {
    kSlotFront1 = 0,
    kSlotFront2,
    kSlotRear1,
    kSlotRear2,
    kSlotSnippet,
    kSlotFrontColour,
    kSlotRearColour,
    kSlotFrontUv,
    kImageSlotCount
};

class Entry {
public:
    static constexpr size_t kCodeLineSize = 100;  // 99 characters and the NUL

    Entry() = default;
    virtual ~Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The slot's bytes, or null (also for an index outside the slots).
    const uint8_t* Buffer(int slot) const;
    int32_t Size(int slot) const;
    // Gives an empty slot a buffer of this size; false when the slot already
    // has one.
    uint8_t* Allocate(int slot, int32_t size);
    bool HasAnyImage() const;

    int32_t documentNumber = 0;
    char codeLines[3][kCodeLineSize] = {};

private:
    struct Slot {
        int32_t size = 0;
        std::unique_ptr<uint8_t[]> buffer;
    };
    Slot slots_[kImageSlotCount];
};

class Batch {
public:
    Batch();
    virtual ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    virtual size_t Count() const { return entries_.size(); }
    Entry* At(size_t index) const { return index < entries_.size() ? entries_[index].get() : nullptr; }
    void Append(Entry* entry) { entries_.emplace_back(entry); }
    void RemoveFirst();

private:
    std::vector<std::unique_ptr<Entry>> entries_;  // oldest first
};

// Row i shows entry i of the view's batch.
class EntryListView : public QListWidget {
public:
    explicit EntryListView(QWidget* parent = nullptr);
    ~EntryListView() override;

    // Removes every row and replaces the batch with an empty one.
    void clear();
    // The view takes the entry.
    void addEntry(Entry* entry);
    void removeFirst();
    const Batch& batch() const { return *batch_; }

private:
    std::unique_ptr<Batch> batch_;
};

class EntryListViewItem : public QListWidgetItem {
public:
    EntryListViewItem() : QListWidgetItem(nullptr, QListWidgetItem::UserType) {}

    QVariant data(int role) const override;
    // The batch entry at this item's row, or null past the batch's end.
    virtual Entry* entry() const;
    virtual int row() const;
};
