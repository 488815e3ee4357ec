#include "platform/memory_probe.h"

#include <cerrno>
#include <cstdint>

#include <sys/uio.h>
#include <unistd.h>

namespace platform {
namespace {

// Remote pieces per system call (the kernel's IOV_MAX).
constexpr size_t kProbesPerCall = 1024;

size_t pageSize() {
    static const size_t size = [] {
        long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<size_t>(s) : size_t{4096};
    }();
    return size;
}

}  // namespace

bool isReadableMemory(const void* address, size_t length) {
    if (address == nullptr) return false;
    if (length == 0) return true;
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    if (start + length < start) return false;  // wraps the address space
    const uintptr_t last = start + length - 1;

    // Access is granted per page: one byte of every page the range touches
    // tells. The kernel reads them for us and reports EFAULT instead of a
    // fault.
    const size_t page = pageSize();
    uint8_t sink[kProbesPerCall];
    iovec local[kProbesPerCall];
    iovec remote[kProbesPerCall];
    uintptr_t probe = start;
    const pid_t self = ::getpid();
    while (true) {
        size_t n = 0;
        for (; n < kProbesPerCall; ++n) {
            local[n] = {&sink[n], 1};
            remote[n] = {reinterpret_cast<void*>(probe), 1};
            const uintptr_t nextPage = (probe / page + 1) * page;
            if (nextPage > last || nextPage <= probe) {  // probe lies in the last page
                probe = last + 1;
                ++n;
                break;
            }
            probe = nextPage;
        }
        const ssize_t read = ::process_vm_readv(self, local, n, remote, n, 0);
        if (read < 0) {
            if (errno == ENOSYS || errno == EPERM) return true;
            return false;
        }
        if (static_cast<size_t>(read) != n) return false;
        if (probe == last + 1) return true;
    }
}

}  // namespace platform
