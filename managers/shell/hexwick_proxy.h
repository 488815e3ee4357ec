// The manager's binding to `Hexwick`, the maker's statistics client library.
//
// The library is optional and normally absent. It is bound on the first call
// made while the statistics switch is on, and only from the installation
// folder: never by plain name, never from the write root's "bin" folder or the
// patch folder, since whoever can write there must not get code of theirs run
// inside the host application. When it cannot be bound, one trace line says
// so and every later call does nothing (InitializeClientEx then answers
// kHexwickComponentsMissing, so the client never counts as started).
//
// The records are passed by pointer and read by the library during the call
// only; the texts they point to stay owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/library_loader.h"

namespace kvmgr {

class WCTrace;

inline constexpr std::string_view kHexwickLibraryName = "Hexwick.dll";
inline constexpr std::string_view kHexwickInitializeClientEx = "InitializeClientEx";
inline constexpr std::string_view kHexwickPushItemStats = "PushItemStats";
inline constexpr std::string_view kHexwickUpdateWSStats = "UpdateWSStats";
inline constexpr std::string_view kHexwickPushExceptionInfoFromCode = "PushExceptionInfoFromCode";
inline constexpr std::string_view kHexwickShutDownClient = "ShutDownClient";

// Results of InitializeClientEx.
inline constexpr int kHexwickStarted = 0;
inline constexpr int kHexwickComponentsMissing = 2;

// Free-text trace number the binding writes its one line with.
inline constexpr int kTraceHexwickText = 207;
inline constexpr std::string_view kHexwickAbsentText = "Hexwicks: statistics library not available, statistics client off - ";

inline constexpr size_t kExceptionCodeBytes = 5;

// The library's records, laid out for this 64-bit system: the fields keep
// their order, each pointer takes 8 bytes and the fields after it move on
// accordingly; packed, so no padding is added.
#pragma pack(push, 1)
struct HexwickVersion {
    uint16_t part[4];
};

struct InitClientEvent {
    const char* managerName;     // "QuindleManager"
    const char* vendorName;      // "Olvenic"
    const char* modelName;       // by machine type
    const char* serialNumber;    // the 28-character scanner serial number
    const char* inkLevel;        // "High", "Medium", "Low", or null when empty
    uint8_t inkChangedToday;
    uint8_t inkEmptyToday;
    uint8_t reserved[2];
    HexwickVersion flashVersion;          // major, minor, patch, build
    HexwickVersion managerVersion;        // 9, 3, 3, 1
    HexwickVersion controlwareVersion;    // major, minor, 0, build
    uint32_t lifetimeDocumentCount;
};

struct WorkstationStats {
    const char* inkLevel;  // or null
    uint8_t inkChangedToday;
    uint8_t inkEmptyToday;
    uint8_t reserved[2];
    uint32_t lifetimeDocumentCount;
};

// Zero-filled but for the named fields.
struct ItemStatsEvent {
    uint16_t micrRejectCount;
    uint16_t codelineChars;
    uint8_t reserved1[4];
    uint16_t charactersPrinted;
    uint8_t reserved2[2];
    const char* itemKind;  // the text "5"
    uint16_t itemKindLength;  // 10
    uint8_t reserved3[334];
};
#pragma pack(pop)

static_assert(sizeof(InitClientEvent) == 72);
static_assert(offsetof(InitClientEvent, inkChangedToday) == 40);
static_assert(offsetof(InitClientEvent, flashVersion) == 44);
static_assert(offsetof(InitClientEvent, managerVersion) == 52);
static_assert(offsetof(InitClientEvent, controlwareVersion) == 60);
static_assert(offsetof(InitClientEvent, lifetimeDocumentCount) == 68);
static_assert(sizeof(WorkstationStats) == 16);
static_assert(offsetof(WorkstationStats, inkChangedToday) == 8);
static_assert(offsetof(WorkstationStats, lifetimeDocumentCount) == 12);
static_assert(sizeof(ItemStatsEvent) == 356);
static_assert(offsetof(ItemStatsEvent, codelineChars) == 2);
static_assert(offsetof(ItemStatsEvent, charactersPrinted) == 8);
static_assert(offsetof(ItemStatsEvent, itemKind) == 12);
static_assert(offsetof(ItemStatsEvent, itemKindLength) == 20);

// The exported functions, as the library declares them.
extern "C" {
using HexwickInitializeClientExFn = int (*)(const InitClientEvent*);
using HexwickPushItemStatsFn = void (*)(const ItemStatsEvent*);
using HexwickUpdateWSStatsFn = void (*)(const WorkstationStats*);
using HexwickPushExceptionInfoFromCodeFn = void (*)(const uint8_t* exceptionBytes);
using HexwickShutDownClientFn = void (*)();
}

class HexwickProxy {
public:
    struct Options {
        // "HexwicksHandling" "EnableHexwicks" is 1. While false nothing is
        // ever loaded and every call does nothing.
        bool enabled = false;
        // Folder the library is taken from; empty: the installation folder
        // (platform::installationFolder()).
        std::string folder;
        WCTrace* trace = nullptr;  // borrowed; must outlive the proxy; null traces nothing
    };

    explicit HexwickProxy(Options options);
    HexwickProxy(const HexwickProxy&) = delete;
    HexwickProxy& operator=(const HexwickProxy&) = delete;
    // Unloads the library: the owner makes sure no thread is inside a call.
    ~HexwickProxy();

    // Each binds the library on first use. Safe to call from several threads.
    int InitializeClientEx(const InitClientEvent* event);
    void PushItemStats(const ItemStatsEvent* event);
    void UpdateWSStats(const WorkstationStats* stats);
    // exceptionBytes: the kExceptionCodeBytes bytes of the exception.
    void PushExceptionInfoFromCode(const uint8_t* exceptionBytes);
    void ShutDownClient();

    bool enabled() const { return options_.enabled; }
    // Binds on first use; true when all five functions are bound.
    bool available();

private:
    struct Functions {
        HexwickInitializeClientExFn initializeClientEx = nullptr;
        HexwickPushItemStatsFn pushItemStats = nullptr;
        HexwickUpdateWSStatsFn updateWSStats = nullptr;
        HexwickPushExceptionInfoFromCodeFn pushExceptionInfoFromCode = nullptr;
        HexwickShutDownClientFn shutDownClient = nullptr;
    };

    // The bound functions, or null when the library is off or absent.
    const Functions* bind();

    Options options_;
    std::once_flag bindOnce_;
    platform::Library library_;
    Functions functions_;
    bool bound_ = false;
};

}  // namespace kvmgr
