// The state machine's view of the scanner's USB attachment: whether the
// transport is up, which of the two USB functions are attached, the
// detached-since-accepted flag that the powered-off state takes back, the
// lock the driver's callbacks hold while they change all that, and the pause
// handshake with the document-data thread. The manager binds it to the USB
// transport; tests script it.
#pragma once

#include "platform/critical_section.h"

namespace kvmgr {

class ControllerConnection {
public:
    virtual ~ControllerConnection() = default;
    virtual bool usbInitialised() = 0;
    virtual bool deviceIsAttached() = 0;
    virtual bool tebAttached() = 0;
    virtual bool deviceWasDetached() = 0;
    virtual void clearDeviceWasDetached() = 0;
    virtual platform::CriticalSection& attachLock() = 0;
    // Asks the document-data thread to stop reading (true) or to go on.
    virtual void requestDocumentDataPause(bool pause) = 0;
    virtual bool documentDataPaused() = 0;
    // Ends every transfer in progress, so that no wait inside a track
    // command outlasts a shutdown.
    virtual void cancelTransfers() {}
};

// A scanner that is always there: the controller's default when the manager
// gives no connection.
class AttachedConnection final : public ControllerConnection {
public:
    bool usbInitialised() override { return true; }
    bool deviceIsAttached() override { return true; }
    bool tebAttached() override { return false; }
    bool deviceWasDetached() override { return false; }
    void clearDeviceWasDetached() override {}
    platform::CriticalSection& attachLock() override { return lock_; }
    void requestDocumentDataPause(bool) override {}
    bool documentDataPaused() override { return true; }

private:
    platform::CriticalSection lock_;
};

}  // namespace kvmgr
