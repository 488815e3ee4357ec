#include "demo/scan_list.h"

#include <cinttypes>
#include <cstring>

#include "demo/demo_log.h"
#include "platform/debug_output.h"

const uint8_t* Entry::Buffer(int slot) const {
    return slot >= 0 && slot < kImageSlotCount ? slots_[slot].buffer.get() : nullptr;
}

int32_t Entry::Size(int slot) const {
    return slot >= 0 && slot < kImageSlotCount && slots_[slot].buffer ? slots_[slot].size : 0;
}

uint8_t* Entry::Allocate(int slot, int32_t size) {
    if (slot < 0 || slot >= kImageSlotCount || size <= 0 || slots_[slot].buffer) return nullptr;
    slots_[slot].buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
    slots_[slot].size = size;
    return slots_[slot].buffer.get();
}

bool Entry::HasAnyImage() const {
    for (const Slot& slot : slots_) {
        if (slot.buffer) return true;
    }
    return false;
}

Batch::Batch() {
    LogPrintf("New Batch: %" PRIxPTR, reinterpret_cast<uintptr_t>(this));
    platform::debugOutput("New Batch\n");
}

Batch::~Batch() {
    LogPrintf("Delete Batch: %" PRIxPTR, reinterpret_cast<uintptr_t>(this));
    platform::debugOutput("Delete Batch - Clear Entries\n");
}

void Batch::RemoveFirst() {
    if (!entries_.empty()) entries_.erase(entries_.begin());
}

EntryListView::EntryListView(QWidget* parent) : QListWidget(parent), batch_(std::make_unique<Batch>()) {}

EntryListView::~EntryListView() {
    // The rows point into the batch by position; drop them first.
    QListWidget::clear();
}

void EntryListView::clear() {
    QListWidget::clear();
    batch_.reset();
    batch_ = std::make_unique<Batch>();
}

void EntryListView::addEntry(Entry* entry) {
    batch_->Append(entry);
    addItem(new EntryListViewItem());
}

void EntryListView::removeFirst() {
    if (count() == 0) return;
    std::unique_ptr<QListWidgetItem> item(takeItem(0));
    batch_->RemoveFirst();
}

QVariant EntryListViewItem::data(int role) const {
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return QListWidgetItem::data(role);
    const Entry* shown = entry();
    if (!shown) return QListWidgetItem::data(role);
    const auto line = [&](int i) {
        return QString::fromLatin1(shown->codeLines[i], static_cast<qsizetype>(strnlen(shown->codeLines[i], Entry::kCodeLineSize)));
    };
    if (role == Qt::ToolTipRole) return line(0) + "\n" + line(1) + "\n" + line(2);
    for (int i = 0; i < 3; ++i) {
        if (!line(i).isEmpty()) return line(i);
    }
    return QStringLiteral("<BLANK>");
}

Entry* EntryListViewItem::entry() const {
    const auto* view = dynamic_cast<const EntryListView*>(listWidget());
    const int at = row();
    return view && at >= 0 ? view->batch().At(static_cast<size_t>(at)) : nullptr;
}

int EntryListViewItem::row() const { return listWidget() ? listWidget()->row(this) : -1; }
