// Kernel objects on Linux.
//
// Design
// - One object table per name prefix: a file "/dev/shm/zqk.<prefix>.v2.table"
//   (sparse, about 2.5 MiB; in $TMPDIR or /var/tmp on a system without a
//   writable /dev/shm) that every process of the namespace maps. One
//   process-shared, robust pthread mutex in it guards everything; a process
//   killed while holding it leaves EOWNERDEAD behind, which the next locker
//   clears. Every object, named or not, is a slot of the table, so one wait
//   covers local and shared objects alike.
// - Process liveness: every process takes a slot in the process array and a
//   classic fcntl write lock on one byte (kLivenessLockBase + slot) of the
//   table file. The kernel drops that lock when the process dies, however it
//   dies; F_GETLK tells another process whether the holder still lives. Such
//   locks are not inherited over fork, so a child notices the new pid and
//   registers itself. (Classic locks vanish when the process closes any
//   descriptor of the file, so the table file is opened exactly once.)
// - Lifetime: each slot lists its holder processes with handle counts. A slot
//   whose holders are gone is freed, its mapping file unlinked. Dead processes
//   are swept before every named create and open, when a slot is needed, and
//   every kWaitSliceMs inside a wait, where a mutex owned by a dead process
//   is handed to the next waiter as abandoned.
// - Waiting: under the table lock the objects are checked in index order and
//   the first signalled one consumed; otherwise the waiter takes an entry of
//   the waiter array that marks the objects it waits for (a bit of the
//   object's index modulo 128), reads that entry's futex word, unlocks and
//   sleeps on it with a shared futex for at most kWaitSliceMs. A change to an
//   object increments and wakes the words of the entries that mark it, after
//   the table is unlocked; they recheck under the lock. Only the threads
//   waiting for that object (or one sharing its bit) wake, not every waiter
//   of the namespace. A waiter that finds the array full sleeps on the
//   table's sequence word, which every change wakes.
// - Every process of a namespace holds a shared flock on the table file; at a
//   normal exit the process that can turn it into an exclusive one is the last
//   user and removes the table and any mapping files left behind.
// - Mapping files live in /dev/shm when it keeps a quarter of its size (and
//   at least kShmMinFreeBytes) free afterwards, else in $TMPDIR or /var/tmp.
//   They are allocated up front (fallocate), so a full file system fails the
//   create instead of raising SIGBUS on a later write, and made without a name
//   (O_TMPFILE) that they get only under the table lock when their slot is
//   filled: a creator killed on the way leaves nothing on disk.
// - Known limit: a process killed inside the table lock in the middle of an
//   update leaves that one update half done (the robust mutex only tells the
//   next locker that it happened); each update is a few stores, so the window
//   is small.
// - Process handles: a pidfd per handle object, watched by a small thread that
//   signals the object when the process ends.
#include "platform/kernel_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/kernel_objects_internal.h"

namespace platform {
namespace {

constexpr uint32_t kTableMagic = 0x314B515Au;  // "ZQK1"
constexpr uint32_t kTableVersion = 2;
constexpr size_t kMaxProcesses = 256;
constexpr size_t kMaxObjects = 4096;
constexpr size_t kMaxHolders = 16;
constexpr size_t kMaxWaiters = 1024;
constexpr size_t kWatchBits = 128;
// Wakes gathered under the table lock and given after it; more wake at once.
constexpr size_t kPendingWakes = 16;
constexpr size_t kNameBytes = 256;  // longest name 255 characters
constexpr size_t kPathBytes = 192;  // longest mapping file path 191 characters
constexpr uint32_t kWaitSliceMs = 100;
constexpr off_t kLivenessLockBase = off_t(1) << 40;
constexpr uint64_t kShmMinFreeBytes = 64ull << 20;
constexpr uint64_t kShmFreeFraction = 4;  // keep at least 1/4 of /dev/shm free
constexpr int kTableOpenAttempts = 20;
constexpr mode_t kFileMode = 0600;  // objects are shared between processes of one user
constexpr char kShmDir[] = "/dev/shm";
constexpr char kFallbackDir[] = "/var/tmp";
constexpr char kPrefixVariable[] = "ZQ_OBJECT_PREFIX";
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

struct Holder {
    uint16_t process;  // process slot + 1; 0 = unused entry
    uint16_t reserved;
    uint32_t count;
};
static_assert(sizeof(Holder) == 8);

struct ObjectSlot {
    uint32_t generation;
    uint8_t kind;  // ObjectKind; None = free slot
    uint8_t manualReset;
    uint8_t signalled;
    uint8_t abandoned;
    uint32_t nameHash;
    int32_t count;  // semaphore
    int32_t maximum;
    uint32_t ownerTid;      // mutex owner thread
    uint16_t ownerProcess;  // mutex owner process slot + 1; 0 = free
    uint16_t reserved0;
    uint32_t recursion;
    uint64_t mappingSize;
    char name[kNameBytes];  // empty = unnamed
    char path[kPathBytes];  // mapping backing file
    Holder holders[kMaxHolders];
    uint8_t reserved1[24];
};
static_assert(sizeof(ObjectSlot) == 640);
static_assert(offsetof(ObjectSlot, nameHash) == 8);
static_assert(offsetof(ObjectSlot, recursion) == 28);
static_assert(offsetof(ObjectSlot, mappingSize) == 32);
static_assert(offsetof(ObjectSlot, name) == 40);
static_assert(offsetof(ObjectSlot, path) == 296);
static_assert(offsetof(ObjectSlot, holders) == 488);

struct ProcessSlot {
    uint32_t pid;
    uint8_t inUse;
    uint8_t reserved[3];
};
static_assert(sizeof(ProcessSlot) == 8);

// A thread sleeping in a wait: the objects it waits for and the word it sleeps on.
struct WaiterSlot {
    uint32_t word;      // futex word
    uint16_t process;   // process slot + 1; 0 = free entry
    uint16_t reserved;
    uint64_t watched[kWatchBits / 64];  // bit (object index % kWatchBits) of each object
};
static_assert(sizeof(WaiterSlot) == 24);

struct Table {
    uint32_t magic;
    uint32_t version;
    uint32_t maxProcesses;
    uint32_t maxObjects;
    uint32_t sequence;  // futex word of the waiters without an entry
    uint32_t waiters;   // sleeping on sequence
    uint32_t nextGeneration;
    uint32_t highWater;        // slots at and above are all free
    uint32_t waiterHighWater;  // waiter entries at and above are all free
    uint8_t reserved0[28];
    pthread_mutex_t mutex;
    uint8_t reserved1[128 - 64 - sizeof(pthread_mutex_t)];
    ProcessSlot processes[kMaxProcesses];
    ObjectSlot objects[kMaxObjects];
    WaiterSlot waiterSlots[kMaxWaiters];
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(offsetof(Table, sequence) == 16);
static_assert(offsetof(Table, mutex) == 64);
static_assert(offsetof(Table, processes) == 128);
static_assert(offsetof(Table, objects) == 128 + 8 * kMaxProcesses);
static_assert(sizeof(Table) == 128 + 8 * kMaxProcesses + 640 * kMaxObjects + 24 * kMaxWaiters);

// Process-local state of the runtime, in the library's own memory: never
// destroyed, so that threads still running during exit find it, and nothing of
// it is left on the heap when the library is unloaded (the last dlclose of an
// application that loads the stack itself).
struct Runtime {
    char prefix[kNameBytes] = {};
    bool prefixTooLong = false;            // no name with it fits a slot
    char fileTag[PATH_MAX] = {};           // the prefix as a file name may hold it
    char tablePath[PATH_MAX] = {};         // empty when it does not fit: no table
    int fd = -1;
    Table* table = nullptr;
    pid_t pid = 0;      // the process that registered
    uint16_t self = 0;  // our process slot + 1
    std::atomic<uint64_t> shmLimit{UINT64_MAX};
    std::atomic<uint64_t> fileCounter{0};
};

static_assert(std::is_trivially_destructible_v<Runtime>);
constinit Runtime g_runtime;

Runtime& runtime() { return g_runtime; }

std::once_flag g_prefixOnce;
std::once_flag g_tableOnce;

void initPrefix() {
    Runtime& r = runtime();
    const char* value = std::getenv(kPrefixVariable);
    const std::string_view prefix = value ? value : "";
    r.prefixTooLong = prefix.size() >= kNameBytes;
    if (!r.prefixTooLong) std::memcpy(r.prefix, prefix.data(), prefix.size());
    static const char kHex[] = "0123456789abcdef";
    std::string fileTag;
    for (unsigned char c : prefix) {
        if (std::isalnum(c) || c == '_' || c == '-') {  // no '.': file names split on it
            fileTag += static_cast<char>(c);
        } else {
            fileTag += '%';
            fileTag += kHex[c >> 4];
            fileTag += kHex[c & 15];
        }
    }
    if (fileTag.size() >= sizeof r.fileTag) return;  // no table
    std::memcpy(r.fileTag, fileTag.data(), fileTag.size());
    std::string dir = kShmDir;
    if (access(kShmDir, W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        dir = tmp && *tmp ? tmp : kFallbackDir;
    }
    const std::string tablePath = dir + "/zqk." + fileTag + ".v2.table";
    if (tablePath.size() < sizeof r.tablePath) std::memcpy(r.tablePath, tablePath.data(), tablePath.size());
}

const Runtime& prefixedRuntime() {
    std::call_once(g_prefixOnce, initPrefix);
    return runtime();
}

// getpid and gettid are system calls; every table operation asks for both, so
// they are cached and refreshed in a fork child.
std::atomic<pid_t> g_pid{0};
std::atomic<uint32_t> g_forkGeneration{0};

void refreshAfterFork() {
    g_pid = static_cast<pid_t>(syscall(SYS_getpid));
    ++g_forkGeneration;
}

pid_t selfPid() {
    static const bool hooked = [] {
        g_pid = getpid();
        pthread_atfork(nullptr, nullptr, refreshAfterFork);
        return true;
    }();
    (void)hooked;
    return g_pid.load(std::memory_order_relaxed);
}

uint32_t selfTid() {
    thread_local uint32_t generation = UINT32_MAX;
    thread_local uint32_t tid = 0;
    uint32_t now = g_forkGeneration.load(std::memory_order_relaxed);
    if (generation != now) {
        tid = static_cast<uint32_t>(gettid());
        generation = now;
    }
    return tid;
}

uint32_t hashName(const char* name) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (; *name; ++name) h = (h ^ static_cast<unsigned char>(*name)) * 16777619u;
    return h;
}

uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

long futexWait(uint32_t* word, uint32_t expected, uint32_t timeoutMs) {
    timespec ts{};
    ts.tv_sec = timeoutMs / 1000;
    ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    return syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futexWakeAll(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

bool setLivenessLock(int fd, size_t process, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLivenessLockBase + static_cast<off_t>(process);
    fl.l_len = 1;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

bool processAlive(int fd, size_t process) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLivenessLockBase + static_cast<off_t>(process);
    fl.l_len = 1;
    if (fcntl(fd, F_GETLK, &fl) != 0) return true;  // cannot tell: keep it
    return fl.l_type != F_UNLCK;
}

void initTableFile(Table* t) {
    std::memset(t, 0, sizeof(Table));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&t->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    t->version = kTableVersion;
    t->maxProcesses = kMaxProcesses;
    t->maxObjects = kMaxObjects;
    t->nextGeneration = 1;
    __atomic_store_n(&t->magic, kTableMagic, __ATOMIC_RELEASE);
}

void removeNamespaceIfLast();
void removeStrayMappingFiles();

// Opens the table of our prefix, creating it when needed. A new table is built
// in an unnamed file and linked into place, so nobody sees it half made.
void openTable() {
    Runtime& r = runtime();
    std::call_once(g_prefixOnce, initPrefix);
    if (r.tablePath[0] == '\0') return;
    for (int attempt = 0; attempt < kTableOpenAttempts; ++attempt) {
        int fd = ::open(r.tablePath, O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            const std::string_view path = r.tablePath;
            const std::string dir(path.substr(0, path.rfind('/')));
            int tfd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
            if (tfd < 0) return;
            void* mem = MAP_FAILED;
            if (ftruncate(tfd, sizeof(Table)) == 0)
                mem = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, tfd, 0);
            if (mem == MAP_FAILED) {
                ::close(tfd);
                return;
            }
            initTableFile(static_cast<Table*>(mem));
            munmap(mem, sizeof(Table));
            const std::string source = "/proc/self/fd/" + std::to_string(tfd);
            int linked = linkat(AT_FDCWD, source.c_str(), AT_FDCWD, r.tablePath, AT_SYMLINK_FOLLOW);
            if (linked != 0) {
                ::close(tfd);
                continue;  // somebody else's table won: open that one
            }
            fd = tfd;
        }
        if (fd < 0) return;
        flock(fd, LOCK_SH);
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_nlink == 0) {  // removed meanwhile
            ::close(fd);
            continue;
        }
        if (static_cast<size_t>(st.st_size) < sizeof(Table)) {
            ::close(fd);
            return;
        }
        void* mem = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mem == MAP_FAILED) {
            ::close(fd);
            return;
        }
        Table* t = static_cast<Table*>(mem);
        if (__atomic_load_n(&t->magic, __ATOMIC_ACQUIRE) != kTableMagic || t->version != kTableVersion ||
            t->maxProcesses != kMaxProcesses || t->maxObjects != kMaxObjects) {
            munmap(mem, sizeof(Table));
            ::close(fd);
            return;
        }
        r.fd = fd;
        r.table = t;
        std::atexit(removeNamespaceIfLast);
        return;
    }
}

void freeSlot(ObjectSlot& s) {
    if (s.kind == static_cast<uint8_t>(ObjectKind::Mapping) && s.path[0]) ::unlink(s.path);
    std::memset(&s, 0, sizeof(s));
}

// The table locked by this thread; registers the process first when it is new
// (or a fork child).
class TableLock {
public:
    TableLock() {
        Runtime& r = runtime();
        std::call_once(g_tableOnce, openTable);
        if (!r.table) return;
        int rc = pthread_mutex_lock(&r.table->mutex);
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&r.table->mutex);
        } else if (rc != 0) {
            return;
        }
        locked_ = true;
        t_ = r.table;
        if (r.pid != selfPid()) registerProcess();
        if (r.pid != selfPid()) {
            unlock();
            t_ = nullptr;
        }
    }
    ~TableLock() {
        if (locked_) unlock();
        wakePending();
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    explicit operator bool() const { return t_ != nullptr; }
    Table& table() const { return *t_; }
    uint16_t self() const { return runtime().self; }

    // Object s changed in a way that may satisfy its waiters.
    void changed(const ObjectSlot& s) {
        const size_t bit = static_cast<size_t>(&s - t_->objects) % kWatchBits;
        for (uint32_t i = 0; i < t_->waiterHighWater; ++i) {
            WaiterSlot& w = t_->waiterSlots[i];
            if (w.process == 0 || !(w.watched[bit / 64] & (uint64_t{1} << (bit % 64)))) continue;
            ++w.word;
            queueWake(&w.word);
        }
        ++t_->sequence;
        if (t_->waiters) queueWake(&t_->sequence);
    }

    // An entry for a waiter on these objects; null when the array is full.
    WaiterSlot* addWaiter(const uint32_t* objects, size_t n) {
        for (uint32_t i = 0; i < kMaxWaiters; ++i) {
            WaiterSlot& w = t_->waiterSlots[i];
            if (w.process != 0) continue;
            w.process = self();
            std::memset(w.watched, 0, sizeof w.watched);
            for (size_t k = 0; k < n; ++k) {
                const size_t bit = objects[k] % kWatchBits;
                w.watched[bit / 64] |= uint64_t{1} << (bit % 64);
            }
            if (i + 1 > t_->waiterHighWater) t_->waiterHighWater = i + 1;
            return &w;
        }
        return nullptr;
    }

    void removeWaiter(WaiterSlot& w) {
        w.process = 0;
        while (t_->waiterHighWater > 0 && t_->waiterSlots[t_->waiterHighWater - 1].process == 0)
            --t_->waiterHighWater;
    }

    // Sleeps until a change of a watched object (every change without an
    // entry) or timeoutMs; false when the time ran out.
    bool sleep(WaiterSlot* entry, uint32_t timeoutMs) {
        uint32_t* word = entry ? &entry->word : &t_->sequence;
        const uint32_t seen = *word;
        if (!entry) ++t_->waiters;
        unlock();
        wakePending();
        long rc = futexWait(word, seen, timeoutMs);
        int err = errno;
        relock();
        if (!entry) --t_->waiters;
        return !(rc != 0 && err == ETIMEDOUT);
    }

    ObjectSlot* slot(const detail::HandleData* d, ObjectKind kind) const {
        if (!d || d->slot >= kMaxObjects) return nullptr;
        ObjectSlot& s = t_->objects[d->slot];
        if (s.generation != d->generation || s.kind != static_cast<uint8_t>(d->kind)) return nullptr;
        if (kind != ObjectKind::None && d->kind != kind) return nullptr;
        return &s;
    }

    void sweepDeadProcesses() {
        Runtime& r = runtime();
        for (size_t p = 0; p < kMaxProcesses; ++p) {
            if (!t_->processes[p].inUse || p + 1 == r.self) continue;
            if (!processAlive(r.fd, p)) releaseProcess(static_cast<uint16_t>(p + 1));
        }
    }

    void abandon(ObjectSlot& s) {
        s.ownerProcess = 0;
        s.ownerTid = 0;
        s.recursion = 0;
        s.abandoned = 1;
        changed(s);
    }

    // Drops every trace of a process that ended: its handles, its mutexes.
    void releaseProcess(uint16_t process) {
        for (uint32_t i = 0; i < t_->highWater; ++i) {
            ObjectSlot& s = t_->objects[i];
            if (s.kind == 0) continue;
            if (s.kind == static_cast<uint8_t>(ObjectKind::Mutex) && s.ownerProcess == process) abandon(s);
            bool held = false;
            for (Holder& h : s.holders) {
                if (h.process == process) h = Holder{};
                held = held || h.process != 0;
            }
            if (!held) {
                changed(s);
                freeSlot(s);
            }
        }
        for (uint32_t i = 0; i < t_->waiterHighWater; ++i)
            if (t_->waiterSlots[i].process == process) removeWaiter(t_->waiterSlots[i]);
        t_->processes[process - 1] = ProcessSlot{};
    }

    ObjectSlot* allocate(uint32_t* index) {
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t i = 0; i < kMaxObjects; ++i) {
                ObjectSlot& s = t_->objects[i];
                if (s.kind != 0) continue;
                std::memset(&s, 0, sizeof(s));
                s.generation = t_->nextGeneration++;
                if (t_->nextGeneration == 0) t_->nextGeneration = 1;
                if (i + 1 > t_->highWater) t_->highWater = i + 1;
                *index = i;
                return &s;
            }
            sweepDeadProcesses();
        }
        return nullptr;
    }

    ObjectSlot* find(const std::string& name, uint32_t* index) {
        uint32_t h = hashName(name.c_str());
        for (uint32_t i = 0; i < t_->highWater; ++i) {
            ObjectSlot& s = t_->objects[i];
            if (s.kind != 0 && s.nameHash == h && s.name[0] && name == s.name) {
                *index = i;
                return &s;
            }
        }
        return nullptr;
    }

    bool addHolder(ObjectSlot& s) {
        uint16_t me = self();
        Holder* freeEntry = nullptr;
        for (Holder& h : s.holders) {
            if (h.process == me) {
                ++h.count;
                return true;
            }
            if (h.process == 0 && !freeEntry) freeEntry = &h;
        }
        if (!freeEntry) return false;
        *freeEntry = Holder{me, 0, 1};
        return true;
    }

    void removeHolder(ObjectSlot& s) {
        uint16_t me = self();
        bool held = false;
        for (Holder& h : s.holders) {
            if (h.process == me && --h.count == 0) h = Holder{};
            held = held || h.process != 0;
        }
        if (!held) {
            changed(s);
            freeSlot(s);
        }
    }

private:
    void queueWake(uint32_t* word) {
        for (size_t i = 0; i < wakeCount_; ++i)
            if (wakes_[i] == word) return;
        if (wakeCount_ == kPendingWakes) {
            futexWakeAll(word);  // no room to put it off
            return;
        }
        wakes_[wakeCount_++] = word;
    }
    // Outside the lock, so that a woken thread does not run into it.
    void wakePending() {
        for (size_t i = 0; i < wakeCount_; ++i) futexWakeAll(wakes_[i]);
        wakeCount_ = 0;
    }

    void unlock() {
        pthread_mutex_unlock(&t_->mutex);
        locked_ = false;
    }
    void relock() {
        int rc = pthread_mutex_lock(&t_->mutex);
        if (rc == EOWNERDEAD) pthread_mutex_consistent(&t_->mutex);
        locked_ = true;
    }

    void registerProcess() {
        Runtime& r = runtime();
        if (r.pid != 0) {
            // A fork child: take a descriptor of our own, so that our flock is
            // ours and our liveness lock does not hang on the parent's file.
            int fd = ::open(r.tablePath, O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                flock(fd, LOCK_SH | LOCK_NB);
                ::close(r.fd);
                r.fd = fd;
            }
            r.self = 0;
        }
        for (size_t p = 0; p < kMaxProcesses; ++p) {
            ProcessSlot& ps = t_->processes[p];
            if (ps.inUse) {
                if (processAlive(r.fd, p)) continue;
                releaseProcess(static_cast<uint16_t>(p + 1));
            }
            if (!setLivenessLock(r.fd, p, F_WRLCK)) continue;
            ps.inUse = 1;
            ps.pid = static_cast<uint32_t>(selfPid());
            r.self = static_cast<uint16_t>(p + 1);
            r.pid = selfPid();
            return;
        }
    }

    Table* t_ = nullptr;
    bool locked_ = false;
    uint32_t* wakes_[kPendingWakes] = {};
    size_t wakeCount_ = 0;
};

// At a normal exit: when no other process uses the namespace, remove its table
// and whatever mapping files dead processes left behind.
void removeNamespaceIfLast() {
    Runtime& r = runtime();
    if (!r.table || r.pid != selfPid()) return;
    TableLock lock;
    if (!lock) return;
    if (flock(r.fd, LOCK_EX | LOCK_NB) != 0) {
        flock(r.fd, LOCK_SH | LOCK_NB);
        return;
    }
    struct stat mine {}, named {};
    if (fstat(r.fd, &mine) != 0 || stat(r.tablePath, &named) != 0 || mine.st_ino != named.st_ino ||
        mine.st_dev != named.st_dev)
        return;
    Table& t = lock.table();
    for (uint32_t i = 0; i < t.highWater; ++i) {
        ObjectSlot& s = t.objects[i];
        if (s.kind == static_cast<uint8_t>(ObjectKind::Mapping) && s.path[0]) ::unlink(s.path);
    }
    ::unlink(r.tablePath);
    removeStrayMappingFiles();
}

// Thread exit hands the thread's mutexes on as abandoned.
struct MutexOwnerGuard {
    bool armed = false;
    ~MutexOwnerGuard() {
        if (armed) detail::abandonMutexesOfCurrentThread();
    }
};
thread_local MutexOwnerGuard t_mutexGuard;
// Whether this thread ever took a mutex. Trivially destructible, so that a
// thread that never did can end without first making t_mutexGuard: that
// registers a thread_local destructor, which takes the loader's lock, held
// while the last dlclose of a library waits for the library's threads.
thread_local bool t_tookMutex = false;

void armMutexGuard() {
    t_tookMutex = true;
    t_mutexGuard.armed = true;
}

bool isSignalled(const ObjectSlot& s, uint16_t me, uint32_t tid) {
    switch (static_cast<ObjectKind>(s.kind)) {
        case ObjectKind::Event:
        case ObjectKind::Thread:
        case ObjectKind::Process:
            return s.signalled != 0;
        case ObjectKind::Semaphore:
            return s.count > 0;
        case ObjectKind::Mutex:
            return s.ownerProcess == 0 || (s.ownerProcess == me && s.ownerTid == tid);
        default:
            return false;
    }
}

// Takes one unit of a signalled object; true when it was an abandoned mutex.
bool consume(ObjectSlot& s, uint16_t me, uint32_t tid) {
    switch (static_cast<ObjectKind>(s.kind)) {
        case ObjectKind::Event:
            if (!s.manualReset) s.signalled = 0;
            return false;
        case ObjectKind::Semaphore:
            --s.count;
            return false;
        case ObjectKind::Mutex: {
            s.ownerProcess = me;
            s.ownerTid = tid;
            ++s.recursion;
            armMutexGuard();
            bool wasAbandoned = s.abandoned != 0;
            s.abandoned = 0;
            return wasAbandoned;
        }
        default:
            return false;
    }
}

bool waitable(ObjectKind kind) {
    return kind == ObjectKind::Event || kind == ObjectKind::Semaphore || kind == ObjectKind::Mutex ||
           kind == ObjectKind::Thread || kind == ObjectKind::Process;
}

uint32_t waitImpl(const Handle* const* handles, size_t n, bool all, uint32_t timeoutMs) {
    if (n == 0 || n > kMaxWaitObjects) return kWaitFailed;
    for (size_t i = 0; i < n; ++i) {
        if (!handles[i] || !handles[i]->valid() || !waitable(handles[i]->kind())) return kWaitFailed;
        if (all) {
            for (size_t j = 0; j < i; ++j)
                if (handles[j]->data()->slot == handles[i]->data()->slot) return kWaitFailed;
        }
    }
    const uint32_t tid = selfTid();
    const uint64_t start = monotonicMs();
    TableLock lock;
    if (!lock) return kWaitFailed;
    // Taken before the first sleep, given back on every return (the lock is
    // held there).
    struct Entry {
        TableLock& lock;
        WaiterSlot* slot = nullptr;
        bool taken = false;
        ~Entry() {
            if (slot) lock.removeWaiter(*slot);
        }
    } entry{lock};
    ObjectSlot* slots[kMaxWaitObjects];
    uint64_t lastSweep = start;
    for (;;) {
        for (size_t i = 0; i < n; ++i) {
            slots[i] = lock.slot(handles[i]->data(), ObjectKind::None);
            if (!slots[i]) return kWaitFailed;
        }
        const uint16_t me = lock.self();
        if (all) {
            bool ready = true;
            for (size_t i = 0; i < n && ready; ++i) ready = isSignalled(*slots[i], me, tid);
            if (ready) {
                uint32_t result = kWaitObject0;
                for (size_t i = 0; i < n; ++i) {
                    if (consume(*slots[i], me, tid) && result == kWaitObject0)
                        result = kWaitAbandoned0 + static_cast<uint32_t>(i);
                }
                return result;
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                if (!isSignalled(*slots[i], me, tid)) continue;
                bool abandoned = consume(*slots[i], me, tid);
                return (abandoned ? kWaitAbandoned0 : kWaitObject0) + static_cast<uint32_t>(i);
            }
        }
        uint32_t slice = kWaitSliceMs;
        if (timeoutMs != kInfinite) {
            uint64_t elapsed = monotonicMs() - start;
            if (elapsed >= timeoutMs) return kWaitTimeout;
            if (timeoutMs - elapsed < slice) slice = static_cast<uint32_t>(timeoutMs - elapsed);
        }
        // A busy table wakes us often; owners that died are still looked for
        // once a slice.
        if (!entry.taken) {
            uint32_t objects[kMaxWaitObjects];
            for (size_t i = 0; i < n; ++i) objects[i] = handles[i]->data()->slot;
            entry.slot = lock.addWaiter(objects, n);
            entry.taken = true;
        }
        if (!lock.sleep(entry.slot, slice) || monotonicMs() - lastSweep >= kWaitSliceMs) {
            lock.sweepDeadProcesses();
            lastSweep = monotonicMs();
        }
    }
}

detail::HandleData* newHandleData(TableLock& lock, uint32_t index) {
    ObjectSlot& s = lock.table().objects[index];
    auto* d = new detail::HandleData;
    d->slot = index;
    d->generation = s.generation;
    d->kind = static_cast<ObjectKind>(s.kind);
    d->holderPid = selfPid();
    if (d->kind == ObjectKind::Mapping) {
        d->mappingSize = s.mappingSize;
        d->fd = ::open(s.path, O_RDWR | O_CLOEXEC);
        if (d->fd < 0) {
            lock.removeHolder(s);
            delete d;
            return nullptr;
        }
    }
    return d;
}

bool validName(std::string_view name, std::string* full) {
    *full = objectName(name);
    return full->size() < kNameBytes;
}

// Returns the existing object of the name (alreadyExisted) or a new one set up
// by init.
template <typename Init>
Handle createObject(ObjectKind kind, std::string_view name, CreateInfo* info, Init init) {
    if (info) info->alreadyExisted = false;
    std::string full;
    if (!name.empty() && !validName(name, &full)) return {};
    TableLock lock;
    if (!lock) return {};
    uint32_t index = 0;
    if (!full.empty()) {
        lock.sweepDeadProcesses();
        if (ObjectSlot* s = lock.find(full, &index)) {
            if (s->kind != static_cast<uint8_t>(kind) || !lock.addHolder(*s)) return {};
            if (info) info->alreadyExisted = true;
            return Handle(newHandleData(lock, index));
        }
    }
    ObjectSlot* s = lock.allocate(&index);
    if (!s) return {};
    s->kind = static_cast<uint8_t>(kind);
    std::memcpy(s->name, full.c_str(), full.size() + 1);
    s->nameHash = hashName(s->name);
    init(*s, lock);
    lock.addHolder(*s);
    return Handle(newHandleData(lock, index));
}

Handle openObject(ObjectKind kind, std::string_view name) {
    std::string full;
    if (name.empty() || !validName(name, &full)) return {};
    TableLock lock;
    if (!lock) return {};
    lock.sweepDeadProcesses();
    uint32_t index = 0;
    ObjectSlot* s = lock.find(full, &index);
    if (!s || s->kind != static_cast<uint8_t>(kind) || !lock.addHolder(*s)) return {};
    return Handle(newHandleData(lock, index));
}

// Gives an unnamed file (O_TMPFILE) a name in dir; EEXIST means a name left
// by a process of the same pid long gone, so the next counter value is tried.
bool linkUnnamedFile(int fd, const std::string& dir, const std::string& stem, std::string* path) {
    constexpr int kNameAttempts = 8;
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate = dir + "/" + stem + std::to_string(getpid()) + "." +
                                std::to_string(runtime().fileCounter.fetch_add(1));
        if (candidate.size() >= kPathBytes) return false;
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            *path = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

std::string mappingStem() { return std::string("zqk.") + runtime().fileTag + ".map."; }

// The backing file of a new mapping: allocated first, outside the table lock,
// without a name; named under the table lock together with its slot, so that
// a process killed on the way leaves no file behind.
struct BackingFile {
    int fd = -1;
    std::string dir;
    std::string path;  // set once named
    ~BackingFile() {
        if (fd >= 0) ::close(fd);
    }
    bool name() { return !path.empty() || linkUnnamedFile(fd, dir, mappingStem(), &path); }
};

std::vector<std::string> mappingDirs(uint64_t size) {
    std::vector<std::string> dirs;
    struct statvfs vfs {};
    if (size <= runtime().shmLimit.load() && statvfs(kShmDir, &vfs) == 0) {
        uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        uint64_t keep = std::max<uint64_t>(kShmMinFreeBytes, total / kShmFreeFraction);
        if (avail >= keep && avail - keep >= size) dirs.emplace_back(kShmDir);
    }
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) dirs.emplace_back(tmp);
    dirs.emplace_back(kFallbackDir);
    return dirs;
}

bool createBackingFile(uint64_t size, BackingFile* file) {
    for (const std::string& dir : mappingDirs(size)) {
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
        if (fd < 0) continue;
        bool ok = fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0;
        if (!ok && (errno == EOPNOTSUPP || errno == ENOSYS)) ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
        if (!ok) {
            ::close(fd);
            continue;
        }
        file->fd = fd;
        file->dir = dir;
        return true;
    }
    return false;
}

// Mapping files that no slot names any more (their creator died between
// naming and recording them); only called when nobody uses the namespace.
void removeStrayMappingFiles() {
    const std::string stem = mappingStem();
    std::vector<std::string> dirs = mappingDirs(0);
    dirs.emplace_back(kShmDir);
    for (const std::string& dir : dirs) {
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, stem.c_str(), stem.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Process watch: signals a process object when its process ends.

namespace detail {

struct ProcessWatch {
    pid_t owner = 0;
    int pidfd = -1;
    int stopfd = -1;
    uint32_t slot = 0;
    uint32_t generation = 0;
    pthread_t thread{};
    bool started = false;

    ~ProcessWatch() {
        if (started && owner == selfPid()) {
            uint64_t one = 1;
            ssize_t written = ::write(stopfd, &one, sizeof(one));
            (void)written;
            pthread_join(thread, nullptr);
        }
        if (pidfd >= 0) ::close(pidfd);
        if (stopfd >= 0) ::close(stopfd);
    }

    static void* run(void* arg) {
        auto* self = static_cast<ProcessWatch*>(arg);
        pthread_setname_np(pthread_self(), "zq-procwatch");
        pollfd fds[2] = {{self->pidfd, POLLIN, 0}, {self->stopfd, POLLIN, 0}};
        for (;;) {
            int rc = poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || (fds[1].revents & POLLIN)) return nullptr;
            if (fds[0].revents) break;
        }
        TableLock lock;
        if (!lock) return nullptr;
        ObjectSlot& s = lock.table().objects[self->slot];
        if (s.generation == self->generation && s.kind == static_cast<uint8_t>(ObjectKind::Process)) {
            s.signalled = 1;
            lock.changed(s);
        }
        return nullptr;
    }
};

Handle createThreadObject(std::shared_ptr<ThreadState> state) {
    Handle h = createObject(ObjectKind::Thread, {}, nullptr, [](ObjectSlot& s, TableLock&) { s.manualReset = 1; });
    if (h) h.data()->thread = std::move(state);
    return h;
}

bool endThreadObject(Handle&& self) {
    HandleData* d = self.data_;
    if (!d) return false;
    self.data_ = nullptr;
    TableLock lock;
    ObjectSlot* s = lock ? lock.slot(d, ObjectKind::Thread) : nullptr;
    if (s) {
        s->signalled = 1;
        lock.changed(*s);
        if (d->holderPid == selfPid()) lock.removeHolder(*s);
    }
    // A thread's handle data holds no process watch, so it may go under the
    // lock: a waiter rechecks under it and returns only after this.
    delete d;
    return s != nullptr;
}

uint32_t holderCountForTesting(const Handle& handle) {
    TableLock lock;
    ObjectSlot* s = lock ? lock.slot(handle.data(), ObjectKind::None) : nullptr;
    if (!s) return 0;
    for (const Holder& h : s->holders)
        if (h.process == lock.self()) return h.count;
    return 0;
}

void abandonMutexesOfCurrentThread() {
    if (!t_tookMutex) return;
    t_tookMutex = false;
    t_mutexGuard.armed = false;
    Runtime& r = runtime();
    if (!r.table || r.pid != selfPid()) return;
    TableLock lock;
    if (!lock) return;
    const uint32_t tid = selfTid();
    Table& t = lock.table();
    for (uint32_t i = 0; i < t.highWater; ++i) {
        ObjectSlot& s = t.objects[i];
        if (s.kind == static_cast<uint8_t>(ObjectKind::Mutex) && s.ownerProcess == lock.self() && s.ownerTid == tid)
            lock.abandon(s);
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Handle

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        close();
        data_ = other.data_;
        other.data_ = nullptr;
    }
    return *this;
}

ObjectKind Handle::kind() const { return data_ ? data_->kind : ObjectKind::None; }

uint64_t objectId(const Handle& handle) {
    const detail::HandleData* d = handle.data();
    if (!d) return 0;
    // Slot numbers start at 0, so the generation is kept apart from a zero id.
    return (static_cast<uint64_t>(d->generation) << 32 | d->slot) + 1;
}

Handle Handle::duplicate() const {
    if (!data_) return {};
    bool counted = false;
    {
        TableLock lock;
        ObjectSlot* s = lock ? lock.slot(data_, ObjectKind::None) : nullptr;
        counted = s && lock.addHolder(*s);
    }
    if (!counted) return {};
    auto* d = new detail::HandleData(*data_);
    d->holderPid = selfPid();
    d->fd = -1;
    Handle h(d);
    if (data_->fd >= 0) {
        d->fd = fcntl(data_->fd, F_DUPFD_CLOEXEC, 0);
        if (d->fd < 0) return {};  // h gives the count back
    }
    return h;
}

void Handle::close() {
    detail::HandleData* d = data_;
    if (!d) return;
    data_ = nullptr;
    if (d->holderPid == selfPid()) {
        TableLock lock;
        if (ObjectSlot* s = lock ? lock.slot(d, ObjectKind::None) : nullptr) lock.removeHolder(*s);
    }
    if (d->fd >= 0) ::close(d->fd);
    // Deleted outside the table lock: a process watch joins its thread, which
    // may be waiting for that lock.
    delete d;
}

std::string objectName(std::string_view name) {
    if (name.starts_with(kGlobalPrefix)) {
        name.remove_prefix(kGlobalPrefix.size());
    } else if (name.starts_with(kLocalPrefix)) {
        name.remove_prefix(kLocalPrefix.size());
    }
    const Runtime& r = prefixedRuntime();
    // Too long for any slot, as the prefix alone is.
    if (r.prefixTooLong) return std::string(kNameBytes, '_');
    std::string full = r.prefix;
    full.append(name);
    return full;
}

// ---------------------------------------------------------------------------
// Events, semaphores, mutexes

Handle createEvent(bool manualReset, bool initialState, std::string_view name, CreateInfo* info) {
    return createObject(ObjectKind::Event, name, info, [&](ObjectSlot& s, TableLock&) {
        s.manualReset = manualReset ? 1 : 0;
        s.signalled = initialState ? 1 : 0;
    });
}

Handle openEvent(std::string_view name) { return openObject(ObjectKind::Event, name); }

bool setEvent(const Handle& event) {
    TableLock lock;
    ObjectSlot* s = lock ? lock.slot(event.data(), ObjectKind::Event) : nullptr;
    if (!s) return false;
    s->signalled = 1;
    lock.changed(*s);
    return true;
}

bool resetEvent(const Handle& event) {
    TableLock lock;
    ObjectSlot* s = lock ? lock.slot(event.data(), ObjectKind::Event) : nullptr;
    if (!s) return false;
    s->signalled = 0;
    return true;
}

Handle createSemaphore(int32_t initialCount, int32_t maximumCount, std::string_view name, CreateInfo* info) {
    if (info) info->alreadyExisted = false;
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return {};
    return createObject(ObjectKind::Semaphore, name, info, [&](ObjectSlot& s, TableLock&) {
        s.count = initialCount;
        s.maximum = maximumCount;
    });
}

Handle openSemaphore(std::string_view name) { return openObject(ObjectKind::Semaphore, name); }

bool releaseSemaphore(const Handle& semaphore, int32_t count, int32_t* previousCount) {
    if (count <= 0) return false;
    TableLock lock;
    ObjectSlot* s = lock ? lock.slot(semaphore.data(), ObjectKind::Semaphore) : nullptr;
    if (!s) return false;
    if (static_cast<int64_t>(s->count) + count > s->maximum) return false;
    if (previousCount) *previousCount = s->count;
    s->count += count;
    lock.changed(*s);
    return true;
}

Handle createMutex(bool initialOwner, std::string_view name, CreateInfo* info) {
    return createObject(ObjectKind::Mutex, name, info, [&](ObjectSlot& s, TableLock& lock) {
        if (!initialOwner) return;
        s.ownerProcess = lock.self();
        s.ownerTid = selfTid();
        s.recursion = 1;
        armMutexGuard();
    });
}

Handle openMutex(std::string_view name) { return openObject(ObjectKind::Mutex, name); }

bool releaseMutex(const Handle& mutex) {
    TableLock lock;
    ObjectSlot* s = lock ? lock.slot(mutex.data(), ObjectKind::Mutex) : nullptr;
    if (!s || s->ownerProcess != lock.self() || s->ownerTid != selfTid()) return false;
    if (--s->recursion == 0) {
        s->ownerProcess = 0;
        s->ownerTid = 0;
        lock.changed(*s);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Waits

uint32_t waitOne(const Handle& handle, uint32_t timeoutMs) {
    const Handle* one = &handle;
    return waitImpl(&one, 1, false, timeoutMs);
}

uint32_t waitAny(std::span<const Handle* const> handles, uint32_t timeoutMs) {
    return waitImpl(handles.data(), handles.size(), false, timeoutMs);
}

uint32_t waitAny(std::initializer_list<const Handle*> handles, uint32_t timeoutMs) {
    return waitImpl(handles.begin(), handles.size(), false, timeoutMs);
}

uint32_t waitAll(std::span<const Handle* const> handles, uint32_t timeoutMs) {
    return waitImpl(handles.data(), handles.size(), true, timeoutMs);
}

uint32_t waitAll(std::initializer_list<const Handle*> handles, uint32_t timeoutMs) {
    return waitImpl(handles.begin(), handles.size(), true, timeoutMs);
}

// ---------------------------------------------------------------------------
// File mappings

Handle createFileMapping(uint64_t size, std::string_view name, CreateInfo* info) {
    if (info) info->alreadyExisted = false;
    if (size == 0) return {};
    std::string full;
    if (!name.empty()) {
        if (!validName(name, &full)) return {};
        // The usual case for a named mapping is that it exists already; look
        // before spending time on a file that would be thrown away.
        Handle existing = openObject(ObjectKind::Mapping, name);
        if (existing) {
            if (info) info->alreadyExisted = true;
            return existing;
        }
    }
    // Allocating hundreds of MiB takes a while: not under the table lock.
    BackingFile file;
    if (!createBackingFile(size, &file)) return {};
    // A failed naming leaves the path empty, and the handle fails to open it.
    return createObject(ObjectKind::Mapping, name, info, [&](ObjectSlot& s, TableLock&) {
        s.mappingSize = size;
        if (file.name()) std::memcpy(s.path, file.path.c_str(), file.path.size() + 1);
    });
}

Handle openFileMapping(std::string_view name) { return openObject(ObjectKind::Mapping, name); }

bool fileMappingExists(std::string_view name) {
    std::string full;
    if (name.empty() || !validName(name, &full)) return false;
    TableLock lock;
    if (!lock) return false;
    lock.sweepDeadProcesses();
    uint32_t index = 0;
    ObjectSlot* s = lock.find(full, &index);
    return s && s->kind == static_cast<uint8_t>(ObjectKind::Mapping);
}

uint64_t fileMappingSize(const Handle& mapping) {
    return mapping.kind() == ObjectKind::Mapping ? mapping.data()->mappingSize : 0;
}

MappedView::MappedView(MappedView&& other) noexcept
    : base_(other.base_),
      baseLength_(other.baseLength_),
      data_(other.data_),
      size_(other.size_),
      keepAlive_(std::move(other.keepAlive_)) {
    other.base_ = nullptr;
    other.data_ = nullptr;
    other.baseLength_ = other.size_ = 0;
}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
    if (this != &other) {
        unmap();
        base_ = other.base_;
        baseLength_ = other.baseLength_;
        data_ = other.data_;
        size_ = other.size_;
        keepAlive_ = std::move(other.keepAlive_);
        other.base_ = nullptr;
        other.data_ = nullptr;
        other.baseLength_ = other.size_ = 0;
    }
    return *this;
}

MappedView MappedView::map(const Handle& mapping, uint64_t offset, size_t length) {
    MappedView view;
    if (mapping.kind() != ObjectKind::Mapping || mapping.data()->fd < 0) return view;
    const uint64_t size = mapping.data()->mappingSize;
    if (offset >= size) return view;
    if (length == 0) length = static_cast<size_t>(size - offset);
    if (length > size - offset) return view;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t aligned = offset & ~(page - 1);
    const size_t lead = static_cast<size_t>(offset - aligned);
    void* base = mmap(nullptr, length + lead, PROT_READ | PROT_WRITE, MAP_SHARED, mapping.data()->fd,
                      static_cast<off_t>(aligned));
    if (base == MAP_FAILED) return view;
    view.keepAlive_ = mapping.duplicate();
    if (!view.keepAlive_) {
        munmap(base, length + lead);
        return view;
    }
    view.base_ = base;
    view.baseLength_ = length + lead;
    view.data_ = static_cast<char*>(base) + lead;
    view.size_ = length;
    return view;
}

void MappedView::unmap() {
    if (base_) munmap(base_, baseLength_);
    base_ = nullptr;
    data_ = nullptr;
    baseLength_ = size_ = 0;
    keepAlive_.close();
}

// ---------------------------------------------------------------------------
// Process handles

Handle openProcess(uint32_t pid) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return {};
    auto watch = std::make_shared<detail::ProcessWatch>();
    watch->owner = selfPid();
    watch->pidfd = pidfd;
    watch->stopfd = eventfd(0, EFD_CLOEXEC);
    if (watch->stopfd < 0) return {};
    Handle h = createObject(ObjectKind::Process, {}, nullptr, [](ObjectSlot& s, TableLock&) { s.manualReset = 1; });
    if (!h) return {};
    watch->slot = h.data()->slot;
    watch->generation = h.data()->generation;
    if (pthread_create(&watch->thread, nullptr, &detail::ProcessWatch::run, watch.get()) != 0) return {};
    watch->started = true;
    h.data()->process = std::move(watch);
    return h;
}

Handle currentProcessHandle() { return openProcess(static_cast<uint32_t>(selfPid())); }

namespace detail {
// Lets tests put mapping files outside /dev/shm without filling it.
void setShmMappingLimitForTesting(uint64_t bytes) { runtime().shmLimit = bytes; }
}  // namespace detail

}  // namespace platform
