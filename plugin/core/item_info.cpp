#include "plugin/core/item_info.h"

namespace {

std::string markOf(int32_t tag) { return "<" + std::to_string(tag) + ">"; }

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string* fieldOf(ItemInfo& item, int field) {
    switch (field) {
    case ItemInfoList::kMicrText: return &item.micrText;
    case ItemInfoList::kMicrFont: return &item.micrFont;
    case ItemInfoList::kOcrText: return &item.ocrText;
    case ItemInfoList::kEndorseText: return &item.endorseText;
    default: return nullptr;
    }
}

}  // namespace

namespace taggedtext {

void Store(std::string& text, int32_t tag, const std::string& value) {
    std::string escaped = value;
    replaceAll(escaped, "<", ";lt");
    replaceAll(escaped, ">", ";gt");
    const std::string mark = markOf(tag);
    const std::string entry = mark + escaped + mark;
    const size_t first = text.find(mark);
    const size_t second = first == std::string::npos ? std::string::npos : text.find(mark, first + mark.size());
    if (second != std::string::npos)
        text.replace(first, second + mark.size() - first, entry);
    else
        text += entry;
}

std::string Read(const std::string& text, int32_t tag) {
    const std::string mark = markOf(tag);
    const size_t first = text.find(mark);
    if (first == std::string::npos) return {};
    const size_t start = first + mark.size();
    const size_t second = text.find(mark, start);
    if (second == std::string::npos) return {};
    std::string value = text.substr(start, second - start);
    replaceAll(value, ";lt", "<");
    replaceAll(value, ";gt", ">");
    return value;
}

}  // namespace taggedtext

ItemInfo* ItemInfoList::Locate(int32_t key, int32_t number, bool byHostNumber) const {
    for (const auto& item : items_)
        if (item->key == key && (byHostNumber ? item->hostNumber : item->itemNumber) == number) return item.get();
    return nullptr;
}

bool ItemInfoList::Add(int32_t key, int32_t itemNumber, int32_t hostNumber, bool outputPending, bool suspended) {
    std::lock_guard<std::mutex> guard(lock_);
    if (Locate(key, itemNumber, false) != nullptr) return false;
    auto item = std::make_unique<ItemInfo>();
    item->key = key;
    item->itemNumber = itemNumber;
    item->hostNumber = hostNumber;
    item->outputPending = outputPending;
    item->suspended = suspended;
    items_.push_back(std::move(item));
    return true;
}

bool ItemInfoList::Remove(int32_t key, int32_t itemNumber) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if ((*it)->key == key && (*it)->itemNumber == itemNumber) {
            items_.erase(it);
            return true;
        }
    }
    return false;
}

bool ItemInfoList::Find(int32_t key, int32_t number, bool byHostNumber, ItemInfo& out) const {
    std::lock_guard<std::mutex> guard(lock_);
    const ItemInfo* item = Locate(key, number, byHostNumber);
    if (item == nullptr) return false;
    out = *item;
    return true;
}

bool ItemInfoList::Contains(int32_t key, int32_t itemNumber) const {
    std::lock_guard<std::mutex> guard(lock_);
    return Locate(key, itemNumber, false) != nullptr;
}

int32_t ItemInfoList::HostNumber(int32_t key, int32_t itemNumber) const {
    std::lock_guard<std::mutex> guard(lock_);
    const ItemInfo* item = Locate(key, itemNumber, false);
    return item ? item->hostNumber : 0;
}

int32_t ItemInfoList::ItemNumber(int32_t key, int32_t hostNumber) const {
    std::lock_guard<std::mutex> guard(lock_);
    const ItemInfo* item = Locate(key, hostNumber, true);
    return item ? item->itemNumber : 0;
}

bool ItemInfoList::SetHostNumber(int32_t key, int32_t itemNumber, int32_t hostNumber) {
    return Update(key, itemNumber, false, [&](ItemInfo& item) { item.hostNumber = hostNumber; });
}

bool ItemInfoList::SetItemNumber(int32_t key, int32_t hostNumber, int32_t itemNumber) {
    return Update(key, hostNumber, true, [&](ItemInfo& item) { item.itemNumber = itemNumber; });
}

int32_t ItemInfoList::TestAndSetUpstreamDataSent(int32_t key, int32_t itemNumber) {
    int32_t old = -1;
    Update(key, itemNumber, false, [&](ItemInfo& item) {
        old = item.upstreamDataSent ? 1 : 0;
        item.upstreamDataSent = true;
    });
    return old;
}

bool ItemInfoList::SetText(int32_t key, int32_t itemNumber, int field, int32_t tag, const std::string& value) {
    return Update(key, itemNumber, false, [&](ItemInfo& item) {
        if (std::string* text = fieldOf(item, field)) taggedtext::Store(*text, tag, value);
    });
}

std::string ItemInfoList::GetText(int32_t key, int32_t itemNumber, int field, int32_t tag, bool* found) const {
    std::lock_guard<std::mutex> guard(lock_);
    ItemInfo* item = Locate(key, itemNumber, false);
    if (found) *found = item != nullptr;
    if (item == nullptr) return {};
    const std::string* text = fieldOf(*item, field);
    return text ? taggedtext::Read(*text, tag) : std::string();
}

bool ItemInfoList::EntryByIndex(size_t index, int32_t& itemNumber, int32_t& hostNumber, int32_t& key) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (index >= items_.size()) return false;
    itemNumber = items_[index]->itemNumber;
    hostNumber = items_[index]->hostNumber;
    key = items_[index]->key;
    return true;
}

size_t ItemInfoList::Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
}

std::vector<int32_t> ItemInfoList::ItemNumbers() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<int32_t> out;
    for (const auto& item : items_) out.push_back(item->itemNumber);
    return out;
}

void ItemInfoList::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    items_.clear();
}
