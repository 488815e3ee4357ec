/*
 * Keeps the property values in one array per kind and lets the property table steer each access.
 * An accessor checks the kind, turns the id into a slot with kindSlot, and either loads or stores
 * an atomic or copies through the bounded functions under lock_. The constructor builds the
 * holders, points the paths at the store's own fields and then resets, in that order, because
 * reset uses the holders. Paths and track status can later be redirected to memory outside the
 * store by the attach calls.
 */
#include "interface/properties/property_store.h"

#include <algorithm>
#include <cstring>

#include "zq/zq.h"

namespace zq {
namespace {

int32_t result(int copy) { return copy == kCopyOk ? ZQ_RESULT_OK : ZQ_RESULT_BAD_ARGUMENT; }

bool is(PropertyId id, PropertyKind kind) { return propertyInfo(id).kind == kind; }

// Storage is the fallback for a row without the other two flags; the compile-time check below
// makes sure that only a real storage path gets there.
size_t pathSlotOf(const PropertyInfo& info) {
    if (info.flags & ZQ_PF_CONFIG_PATH) return static_cast<size_t>(PathSlot::Config);
    if (info.flags & ZQ_PF_WRITE_PATH) return static_cast<size_t>(PathSlot::Write);
    return static_cast<size_t>(PathSlot::Storage);
}

// Every path property names exactly one field of the properties block.
constexpr bool pathsNameOneField() {
    uint32_t seen = 0;
    for (const PropertyInfo& p : kProperties) {
        if (p.kind != PropertyKind::Path) continue;
        const uint32_t field = p.flags & (ZQ_PF_CONFIG_PATH | ZQ_PF_WRITE_PATH | ZQ_PF_STORAGE_PATH);
        // field & (field - 1) clears the lowest set bit, so a remainder means that the row names
        // two fields: 6 & 5 leaves 4, while 4 & 3 leaves 0. The last test rejects a field already
        // claimed by an earlier row.
        if (field == 0 || (field & (field - 1)) != 0 || (seen & field) != 0) return false;
        seen |= field;
    }
    // Also requires that none of the three fields is left without a property.
    return seen == (ZQ_PF_CONFIG_PATH | ZQ_PF_WRITE_PATH | ZQ_PF_STORAGE_PATH);
}
static_assert(pathsNameOneField());
// Adding or removing a table row stops the build here until this number is changed too.
static_assert(kPropertyCount == 106);

// No value orders another: each number is read and written whole, nothing more.
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

PropertyStore::PropertyStore() {
    for (const PropertyInfo& p : kProperties) {
        // The id is the row's index in the table, so the enumeration and the rows must keep the
        // same order; findProperty relies on this as well.
        const auto id = static_cast<PropertyId>(&p - kProperties);
        if (p.kind == PropertyKind::Text) {
            texts_[kindSlot(id)].setMaxLength(p.maxLength);
        } else if (p.kind == PropertyKind::Bytes) {
            auto& holder = bytes_[kindSlot(id)];
            if (p.flags & ZQ_PF_LARGE_HOLDER) {
                holder = std::make_unique<VARIANTLARGE>();
            } else {
                holder = std::make_unique<VARIANT>();
            }
            // Maximum lengths are set once here. reset only clears contents, so these values last
            // as long as the store.
            holder->setMaxLength(p.maxLength);
        }
    }
    // Gives every entry of paths_ a valid field, so pathField has no null to return even before a
    // block is attached.
    detachPaths();
    reset();
}

PropertyStore::~PropertyStore() = default;

// The lock keeps texts, bytes, arrays and paths consistent for other callers, but numbers and
// image pointers are read without it: a reader during a reset can see some numbers already reset
// and others not yet.
void PropertyStore::reset(const std::array<uint16_t, kStartVersionWords>& versionWords) {
    std::lock_guard<std::mutex> lock(lock_);
    for (const PropertyInfo& p : kProperties) {
        const auto id = static_cast<PropertyId>(&p - kProperties);
        const size_t slot = kindSlot(id);
        switch (p.kind) {
            case PropertyKind::Long: longs_[slot].store(p.reset, kRelaxed); break;
            case PropertyKind::Short: shorts_[slot].store(static_cast<int16_t>(p.reset), kRelaxed); break;
            case PropertyKind::Text: texts_[slot].clear(); break;
            case PropertyKind::Bytes: bytes_[slot]->clear(); break;
            case PropertyKind::Image: images_[slot].store(0, kRelaxed); break;
            case PropertyKind::Longs: longArrays_[slot].clear(); break;
            // Nothing to do per row: the store's own path fields are cleared after the loop, and
            // the status is read from the attached word.
            case PropertyKind::Path:
            case PropertyKind::Status: break;
        }
    }
    for (auto& own : ownPaths_) own[0] = '\0';
    keptStoragePath_[0] = '\0';
    pending_ = {};

    // Must follow the loop, which has just set this array's count to 0. The words are unsigned and
    // widen without a sign, so 0xFFFF becomes 65535; with the default argument the four values are
    // 0 and the count is still 4.
    VARIANTLONG& version = longArrays_[kindSlot(PropertyId::StartVersion)];
    for (uint32_t i = 0; i < kStartVersionWords; ++i) version.values()[i] = versionWords[i];
    version.setCount(kStartVersionWords);
}

void PropertyStore::attachPaths(char* config, char* write, char* storage) {
    std::lock_guard<std::mutex> lock(lock_);
    paths_ = {config, write, storage};
    for (size_t i = 0; i < kPathSlotCount; ++i) {
        // A null argument falls back to the store's own field for that path alone. Paths set
        // earlier are not carried over into the attached fields.
        if (paths_[i] == nullptr) paths_[i] = ownPaths_[i];
    }
}

void PropertyStore::detachPaths() {
    std::lock_guard<std::mutex> lock(lock_);
    for (size_t i = 0; i < kPathSlotCount; ++i) paths_[i] = ownPaths_[i];
}

void PropertyStore::attachTrackStatus(const uint32_t* statusFlags) {
    // Pairs with the acquire load in trackStatus: a thread that sees the pointer also sees what
    // was written to the block before it was attached.
    statusFlags_.store(statusFlags, std::memory_order_release);
}

int32_t PropertyStore::getLong(PropertyId id) const {
    switch (propertyInfo(id).kind) {
        case PropertyKind::Long: return longs_[kindSlot(id)].load(kRelaxed);
        case PropertyKind::Short: return shorts_[kindSlot(id)].load(kRelaxed);
        case PropertyKind::Status: return trackStatus();
        // A stored -1 reads the same, so the value alone does not tell a caller that the kind was
        // wrong.
        default: return -1;
    }
}

int32_t PropertyStore::setLong(PropertyId id, int32_t value) {
    switch (propertyInfo(id).kind) {
        case PropertyKind::Long: longs_[kindSlot(id)].store(value, kRelaxed); return ZQ_RESULT_OK;
        case PropertyKind::Short:
            // Keeps the low 16 bits: 0x12348001 is stored as 0x8001 and read back as -32767.
            shorts_[kindSlot(id)].store(static_cast<int16_t>(value), kRelaxed);
            return ZQ_RESULT_OK;
        case PropertyKind::Status: return ZQ_RESULT_OK;
        default: return ZQ_RESULT_BAD_ARGUMENT;
    }
}

int32_t PropertyStore::getText(PropertyId id, char* buffer, int32_t size) const {
    // A negative size has to be refused before the cast below, which would turn it into a huge
    // bound.
    if (!is(id, PropertyKind::Text) || size < 0) return ZQ_RESULT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(lock_);
    const TextHolder& holder = texts_[kindSlot(id)];
    if (buffer == nullptr || size == 0) return static_cast<int32_t>(holder.maxLength());
    return result(CopyTextCut(static_cast<uint32_t>(size), holder.text(), buffer));
}

int32_t PropertyStore::setText(PropertyId id, const char* text) {
    if (!is(id, PropertyKind::Text)) return ZQ_RESULT_BAD_ARGUMENT;
    if (text == nullptr) return ZQ_RESULT_OK;
    std::lock_guard<std::mutex> lock(lock_);
    return result(texts_[kindSlot(id)].assign(text));
}

std::string PropertyStore::text(PropertyId id) const {
    if (!is(id, PropertyKind::Text)) return {};
    std::lock_guard<std::mutex> lock(lock_);
    // The returned string is built before the lock is released, so it is a whole copy that later
    // writes do not touch.
    return texts_[kindSlot(id)].text();
}

int32_t PropertyStore::getBytes(PropertyId id, void* buffer, int32_t size,
                                int32_t* lengthOut) const {
    if (!is(id, PropertyKind::Bytes) || size < 0) return ZQ_RESULT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(lock_);
    const VARIANT& holder = *bytes_[kindSlot(id)];
    // This path and the refusals above leave lengthOut untouched; only an actual copy sets it.
    if (buffer == nullptr || size == 0) return static_cast<int32_t>(holder.maxLength());
    uint32_t copied = 0;
    const int copy = CopyBytesOut(static_cast<uint32_t>(size), buffer, &copied, holder);
    if (lengthOut != nullptr) *lengthOut = static_cast<int32_t>(copied);
    return result(copy);
}

int32_t PropertyStore::setBytes(PropertyId id, const void* data, uint32_t length) {
    const PropertyInfo& info = propertyInfo(id);
    if (info.kind != PropertyKind::Bytes) return ZQ_RESULT_BAD_ARGUMENT;
    // Refused before the pending mark below, so a bad call does not announce document data.
    if (data == nullptr && length > 0) return ZQ_RESULT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(lock_);
    VARIANT& holder = *bytes_[kindSlot(id)];
    const int copy = CopyBytesIn(info.limit, length, holder, data);
    // Marks the data even when it was cut or empty. The length is what the holder kept: 300 bytes
    // offered against a limit of 231 give 231. The cast loses nothing, as no holder exceeds 6144
    // bytes.
    if (info.flags & ZQ_PF_PENDING_DATA) {
        pending_.pending = true;
        pending_.flags = 0;
        pending_.length = static_cast<uint16_t>(holder.length());
    }
    return result(copy);
}

uint32_t PropertyStore::copyBytes(PropertyId id, void* destination, uint32_t size) const {
    if (!is(id, PropertyKind::Bytes) || destination == nullptr) return 0;
    std::lock_guard<std::mutex> lock(lock_);
    const VARIANT& holder = *bytes_[kindSlot(id)];
    // Unlike getBytes, a destination that is too small is no error here, and an empty holder
    // writes nothing, not even a zero byte.
    const uint32_t n = std::min(size, holder.length());
    if (n > 0) std::memcpy(destination, holder.data(), n);
    return n;
}

const void* PropertyStore::getImage(PropertyId id) const {
    if (!is(id, PropertyKind::Image)) return nullptr;
    return reinterpret_cast<const void*>(images_[kindSlot(id)].load(kRelaxed));
}

int32_t PropertyStore::setImage(PropertyId id, intptr_t address) {
    if (!is(id, PropertyKind::Image)) return ZQ_RESULT_BAD_ARGUMENT;
    images_[kindSlot(id)].store(static_cast<uintptr_t>(address), kRelaxed);
    return ZQ_RESULT_OK;
}

// Call with lock_ held: attachPaths and detachPaths replace these pointers under it.
char* PropertyStore::pathField(PropertyId id) const { return paths_[pathSlotOf(propertyInfo(id))]; }

int32_t PropertyStore::getPath(PropertyId id, char* buffer) const {
    if (!is(id, PropertyKind::Path) || buffer == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(lock_);
    // The manager may have left the field unterminated; the copy stops at
    // the field's end either way.
    return result(CopyTextCut(kPathFieldSize, pathField(id), buffer));
}

int32_t PropertyStore::setPath(PropertyId id, const char* path) {
    const PropertyInfo& info = propertyInfo(id);
    if (info.kind != PropertyKind::Path) return ZQ_RESULT_BAD_ARGUMENT;
    if (path == nullptr) return ZQ_RESULT_OK;
    // Looks at no more than 780 characters, so 779 is the longest path accepted. Checking before
    // the copy keeps the earlier path intact on refusal.
    if (::strnlen(path, kPathFieldSize) >= kPathFieldSize) return ZQ_RESULT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(lock_);
    CopyTextCut(kPathFieldSize, path, pathField(id));
    // This copy stays in the store whichever field is attached; a later set replaces it and reset
    // empties it.
    if (info.flags & ZQ_PF_KEEP_FOR_READY) CopyTextCut(kPathFieldSize, path, keptStoragePath_);
    return ZQ_RESULT_OK;
}

int32_t PropertyStore::getLongs(PropertyId id, int32_t* values, uint32_t count,
                                uint32_t* countOut) const {
    if (!is(id, PropertyKind::Longs)) return ZQ_RESULT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(lock_);
    return result(CopyLongsOut(longArrays_[kindSlot(id)], count, countOut, values));
}

int32_t PropertyStore::setLongs(PropertyId id, const int32_t* values, uint32_t count) {
    const PropertyInfo& info = propertyInfo(id);
    if (info.kind != PropertyKind::Longs) return ZQ_RESULT_BAD_ARGUMENT;
    if (values == nullptr && count > 0) return ZQ_RESULT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(lock_);
    return result(CopyLongsIn(info.limit, count, longArrays_[kindSlot(id)], values));
}

int32_t PropertyStore::trackStatus() const {
    // Loaded once, so the null check and the read below use the same pointer even if another
    // thread detaches in between.
    const uint32_t* flags = statusFlags_.load(std::memory_order_acquire);
    if (flags == nullptr) return 0;
    // One aligned word that the manager's process writes under its own lock.
    return static_cast<int32_t>(__atomic_load_n(flags, __ATOMIC_ACQUIRE));
}

std::string PropertyStore::keptStoragePath() const {
    std::lock_guard<std::mutex> lock(lock_);
    return std::string(keptStoragePath_, ::strnlen(keptStoragePath_, kPathFieldSize));
}

PendingAppDocData PropertyStore::takePendingAppDocData() {
    std::lock_guard<std::mutex> lock(lock_);
    // Copying and clearing under one lock means that two callers cannot both take the same mark.
    // The bytes themselves stay in their holder.
    PendingAppDocData taken = pending_;
    pending_ = {};
    return taken;
}

PendingAppDocData PropertyStore::pendingAppDocData() const {
    std::lock_guard<std::mutex> lock(lock_);
    return pending_;
}

std::optional<PropertyId> findProperty(std::string_view name) {
    for (size_t i = 0; i < kPropertyCount; ++i) {
        // Compares the exact name, case included; the index of the matching row is the id.
        if (kProperties[i].name == name) return static_cast<PropertyId>(i);
    }
    return std::nullopt;
}

}  // namespace zq
