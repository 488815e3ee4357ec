// The demo's one way to the scanner: the wrapper opens the ZQ handle,
// installs its callback table, turns each callback into a call of every
// listener, and closes the handle when it goes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zq/zq.h"

class Entry;

// The demo's listener. Every operation runs on the interface library's event
// thread, one at a time; a listener that blocks holds up every later event.
class PrandekEventSink {
public:
    virtual ~PrandekEventSink() = default;
    virtual void OnConnected(PrandekHandle* handle) = 0;
    virtual void OnDisconnected(PrandekHandle* handle) = 0;
    virtual void OnDocComplete(PrandekHandle* handle) = 0;
    virtual void OnDocImageComplete(PrandekHandle* handle) = 0;
    virtual void OnDocReadComplete(PrandekHandle* handle) = 0;
    virtual void OnExceptionComplete(PrandekHandle* handle) = 0;
    virtual void OnExceptionInProgress(PrandekHandle* handle) = 0;
    virtual void OnFlowStopped(PrandekHandle* handle) = 0;
    virtual void OnHopperEmpty(PrandekHandle* handle) = 0;
    virtual void OnIdle(PrandekHandle* handle) = 0;
    virtual void OnMachineDead(PrandekHandle* handle) = 0;  // never called: not installed
    virtual void OnPoweredDown(PrandekHandle* handle) = 0;
    virtual void OnPoweredUp(PrandekHandle* handle) = 0;
    virtual void OnPoweringUp(PrandekHandle* handle) = 0;
    virtual void OnReadying(PrandekHandle* handle) = 0;
    virtual void OnReadyToProcess(PrandekHandle* handle) = 0;
    virtual void OnStateException(PrandekHandle* handle, const char* state, const char* method,
                                  const char* message) = 0;
    virtual void OnWarning(PrandekHandle* handle) = 0;  // never called: not installed
};

class Prandek {
public:
    // Opens the device named by the program folder's "OstrelIdentifier.ini"
    // (USB unless [OSTREL] DEVICE is non-zero). A failed open leaves the
    // failure result as the handle; nothing else is done then.
    explicit Prandek(PrandekEventSink* sink);
    virtual ~Prandek();
    Prandek(const Prandek&) = delete;
    Prandek& operator=(const Prandek&) = delete;

    // Further listeners, called after the earlier ones. Never removed.
    void AddListener(PrandekEventSink* sink);

    // The open handle's address, or the failed open's result (0 or below).
    intptr_t HandleValue() const { return handle_; }
    PrandekHandle* Handle() const;

    std::string GetExceptionCode() const;
    std::string GetCodeLine1() const;
    std::string GetCodeLine2() const;
    std::string GetCodeLine3() const;
    std::string GetTrkBaseConfigPath() const;
    std::string GetTrkBaseWritePath() const;
    std::string GetSerialNumber() const;
    void EnableEndorserLine(int n);
    void SetEndorseLine(int n, const std::string& text);
    void SetNextEndorseLine(int n, const std::string& text);
    // Copies the current image-complete event's images into the entry's empty
    // slots. Only valid inside the image-complete callback.
    void CopyImages(Entry* entry);

    static void ConnectedCallback(PrandekHandle* handle);
    static void DisconnectedCallback(PrandekHandle* handle);
    static void DocCompleteCallback(PrandekHandle* handle);
    static void DocImageCompleteCallback(PrandekHandle* handle);
    static void DocReadCompleteCallback(PrandekHandle* handle);
    static void ExceptionCompleteCallback(PrandekHandle* handle);
    static void ExceptionInProgressCallback(PrandekHandle* handle);
    static void FlowStoppedCallback(PrandekHandle* handle);
    static void HopperEmptyCallback(PrandekHandle* handle);
    static void IdleCallback(PrandekHandle* handle);
    static void PoweredDownCallback(PrandekHandle* handle);
    static void PoweredUpCallback(PrandekHandle* handle);
    static void PoweringUpCallback(PrandekHandle* handle);
    static void ReadyingCallback(PrandekHandle* handle);
    static void ReadyToProcessCallback(PrandekHandle* handle);
    static void StateExceptionCallback(PrandekHandle* handle, const char* state, const char* method,
                                       const char* message);

private:
    void open();
    // Calls op on every listener in registration order.
    template <typename Op>
    static void fanOut(PrandekHandle* handle, Op op);

    std::string programFolder_;
    intptr_t handle_ = 0;
    ZQCallbackTable table_{};
    mutable std::mutex listenersLock_;  // the event thread walks the list while listeners may be added
    std::vector<PrandekEventSink*> listeners_;  // borrowed: listeners outlive the wrapper
};
