// Kernel objects with the semantics the stack was designed around: events,
// semaphores, mutexes, file mappings, thread and process handles, and waits on
// one, any or all of them.
//
// Every object, named or not, lives in one machine-wide object table, so a
// process waits on its own objects and on objects that other processes share
// in one call. Names are machine-wide; "Global\" and "Local\" prefixes are
// dropped, so "Global\X" and "X" are one object. The environment variable
// ZQ_OBJECT_PREFIX puts its value in front of every name and selects a table
// of its own, so test programs run side by side without meeting.
//
// A named object vanishes when its last handle is closed, also when the last
// process holding a handle dies without closing it.
//
// Limits: names of up to 255 characters after the prefix, 4096 objects per
// namespace, 16 processes holding one object. Named objects are shared between
// the processes of one user. waitAll with one object twice fails. Handles are
// not inherited by a fork child as handles: the child opens objects by name
// (a parent's handle still works in the child while the parent holds it, and
// closing it there leaves the parent's count alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr size_t kMaxWaitObjects = 64;

// Results of the waits: kWaitObject0 + n, kWaitAbandoned0 + n, kWaitTimeout or
// kWaitFailed (bad handle, too many handles).
constexpr uint32_t kWaitObject0 = 0x00000000u;
constexpr uint32_t kWaitAbandoned0 = 0x00000080u;
constexpr uint32_t kWaitTimeout = 0x00000102u;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

class Handle;

namespace detail {
struct HandleData;
bool endThreadObject(Handle&& self);
}

enum class ObjectKind : uint8_t { None, Event, Semaphore, Mutex, Mapping, Thread, Process };

// An owned reference to a kernel object. Move-only; closed by the destructor or
// close(). duplicate() gives a second, independent handle to the same object.
class Handle {
public:
    Handle() = default;
    explicit Handle(detail::HandleData* data) : data_(data) {}
    Handle(Handle&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }

    bool valid() const { return data_ != nullptr; }
    explicit operator bool() const { return valid(); }
    ObjectKind kind() const;
    Handle duplicate() const;
    void close();

    detail::HandleData* data() const { return data_; }

private:
    friend bool detail::endThreadObject(Handle&& self);
    detail::HandleData* data_ = nullptr;
};

// Identity of the object a handle refers to: equal for every handle of one
// object (duplicates included), 0 for an invalid handle.
uint64_t objectId(const Handle& handle);

// Optional out-parameter of the create functions: whether the name already
// named an object, whose existing instance was returned.
struct CreateInfo {
    bool alreadyExisted = false;
};

// Events.
Handle createEvent(bool manualReset, bool initialState, std::string_view name = {},
                   CreateInfo* info = nullptr);
Handle openEvent(std::string_view name);
bool setEvent(const Handle& event);
bool resetEvent(const Handle& event);

// Semaphores. A release that would pass the maximum fails and leaves the count.
Handle createSemaphore(int32_t initialCount, int32_t maximumCount, std::string_view name = {},
                       CreateInfo* info = nullptr);
Handle openSemaphore(std::string_view name);
bool releaseSemaphore(const Handle& semaphore, int32_t count = 1, int32_t* previousCount = nullptr);

// Mutexes: owned by a thread, recursive. When the owning thread or process ends
// with the mutex held, the next waiter gets it with kWaitAbandoned0 + n.
Handle createMutex(bool initialOwner, std::string_view name = {}, CreateInfo* info = nullptr);
Handle openMutex(std::string_view name);
bool releaseMutex(const Handle& mutex);

// Waits. timeoutMs 0 polls, kInfinite waits forever. waitAny returns the lowest
// signalled index and consumes only that object (one auto-reset event, one
// semaphore count, one mutex ownership). waitAll consumes all or none.
uint32_t waitOne(const Handle& handle, uint32_t timeoutMs);
uint32_t waitAny(std::span<const Handle* const> handles, uint32_t timeoutMs);
uint32_t waitAny(std::initializer_list<const Handle*> handles, uint32_t timeoutMs);
uint32_t waitAll(std::span<const Handle* const> handles, uint32_t timeoutMs);
uint32_t waitAll(std::initializer_list<const Handle*> handles, uint32_t timeoutMs);

// Named file mappings: created zero-filled, mapped whole or in part.
Handle createFileMapping(uint64_t size, std::string_view name = {}, CreateInfo* info = nullptr);
Handle openFileMapping(std::string_view name);
bool fileMappingExists(std::string_view name);
uint64_t fileMappingSize(const Handle& mapping);

// A mapped view of a file mapping; unmapped by the destructor. Keeps the
// mapping alive while it exists, as on the original platform.
class MappedView {
public:
    MappedView() = default;
    MappedView(MappedView&& other) noexcept;
    MappedView& operator=(MappedView&& other) noexcept;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    ~MappedView() { unmap(); }

    // length 0 maps from offset to the end of the mapping.
    static MappedView map(const Handle& mapping, uint64_t offset = 0, size_t length = 0);

    void* data() const { return data_; }
    size_t size() const { return size_; }
    bool valid() const { return data_ != nullptr; }
    explicit operator bool() const { return valid(); }
    void unmap();

private:
    void* base_ = nullptr;  // page-aligned start of the mmap
    size_t baseLength_ = 0;
    void* data_ = nullptr;
    size_t size_ = 0;
    Handle keepAlive_;
};

// Process handles: signalled when the process ends.
Handle openProcess(uint32_t pid);
Handle currentProcessHandle();

// The name as stored in the table: prefix applied, "Global\" and "Local\" dropped.
std::string objectName(std::string_view name);

}  // namespace platform
