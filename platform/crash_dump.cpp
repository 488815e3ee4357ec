#include "platform/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr int kDumpSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kDumpNameSize = 4096;
constexpr int kDumpFrames = 64;
// Large enough for the handler and the unwinder of backtrace().
constexpr size_t kDumpSignalStackSize = 64 * 1024;

char dumpFileName[kDumpNameSize];
alignas(16) char dumpSignalStack[kDumpSignalStackSize];
std::atomic_flag dumpWriting = ATOMIC_FLAG_INIT;

// Text built on the stack and written in one go: nothing here allocates or
// takes a lock, so it may run inside a signal handler.
class DumpWriter {
public:
    explicit DumpWriter(int fd) : fd_(fd) {}
    ~DumpWriter() { flush(); }
    DumpWriter(const DumpWriter&) = delete;
    DumpWriter& operator=(const DumpWriter&) = delete;

    DumpWriter& text(const char* s) {
        while (*s) put(*s++);
        return *this;
    }
    DumpWriter& hex(uintptr_t value) {
        char digits[2 * sizeof value];
        size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        text("0x");
        while (n > 0) put(digits[--n]);
        return *this;
    }
    DumpWriter& decimal(long value) {
        char digits[24];
        size_t n = 0;
        unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) put('-');
        while (n > 0) put(digits[--n]);
        return *this;
    }
    void flush() {
        size_t done = 0;
        while (done < used_) {
            const ssize_t written = ::write(fd_, buffer_ + done, used_ - done);
            if (written <= 0) break;
            done += static_cast<size_t>(written);
        }
        used_ = 0;
    }

private:
    void put(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }

    int fd_;
    char buffer_[512];
    size_t used_ = 0;
};

const char* dumpSignalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void writeDumpRegisters(DumpWriter& out, const void* context) {
    if (!context) return;
    const auto* uc = static_cast<const ucontext_t*>(context);
    out.text("Registers:\n");
#if defined(__x86_64__)
    struct Named {
        const char* name;
        int index;
    };
    static constexpr Named kRegisters[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
        {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
        {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
        {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL},
    };
    for (const Named& r : kRegisters) {
        out.text("  ").text(r.name).text(" ").hex(static_cast<uintptr_t>(uc->uc_mcontext.gregs[r.index])).text("\n");
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        out.text("  x").decimal(i).text(" ").hex(static_cast<uintptr_t>(uc->uc_mcontext.regs[i])).text("\n");
    }
    out.text("  sp ").hex(static_cast<uintptr_t>(uc->uc_mcontext.sp)).text("\n");
    out.text("  pc ").hex(static_cast<uintptr_t>(uc->uc_mcontext.pc)).text("\n");
#else
    out.text("  (not recorded on this processor)\n");
#endif
}

void copyModuleMap(DumpWriter& out, int fd) {
    out.text("Modules:\n");
    out.flush();
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char chunk[4096];
    for (ssize_t got; (got = ::read(maps, chunk, sizeof chunk)) > 0;) {
        ssize_t done = 0;
        while (done < got) {
            const ssize_t written = ::write(fd, chunk + done, static_cast<size_t>(got - done));
            if (written <= 0) break;
            done += written;
        }
    }
    ::close(maps);
}

void writeDump(int signal, const siginfo_t* info, const void* context) {
    const int fd = ::open(dumpFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // A file left by an earlier crash keeps its mode through O_TRUNC.
    ::fchmod(fd, 0600);
    {
        DumpWriter out(fd);
        out.text("Crash dump of process ").decimal(static_cast<long>(::getpid())).text("\n");
        out.text("Signal: ").text(dumpSignalName(signal)).text(" (").decimal(signal).text(")");
        if (info) {
            out.text(", code ").decimal(info->si_code);
            out.text(", address ").hex(reinterpret_cast<uintptr_t>(info->si_addr));
        }
        out.text("\n");
        writeDumpRegisters(out, context);
        out.text("Call stack:\n");
        out.flush();
        void* frames[kDumpFrames];
        const int count = ::backtrace(frames, kDumpFrames);
        ::backtrace_symbols_fd(frames, count, fd);
        copyModuleMap(out, fd);
    }
    ::close(fd);
}

void onCrashSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (!dumpWriting.test_and_set()) writeDump(signal, info, context);
    errno = savedErrno;
    // The handler was reset on entry: the signal now takes its default course.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace

bool installCrashDump(const std::string& fileName) {
    if (fileName.empty() || fileName.size() >= kDumpNameSize) return false;
    std::memcpy(dumpFileName, fileName.c_str(), fileName.size() + 1);
    // backtrace() loads its unwinder on first use: not something to do inside
    // a signal handler.
    void* warmUp[1];
    ::backtrace(warmUp, 1);
    stack_t stack{};
    stack.ss_sp = dumpSignalStack;
    stack.ss_size = sizeof dumpSignalStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_sigaction = onCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    bool installed = true;
    for (int signal : kDumpSignals) installed = ::sigaction(signal, &action, nullptr) == 0 && installed;
    return installed;
}

}  // namespace platform
