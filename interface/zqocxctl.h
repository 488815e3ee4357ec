// The control object: the single object behind the ZQ interface while a
// device is open. It holds every property, embeds the client end of the
// application link, builds and sends the methods and turns the manager's
// events into properties and callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "zq/zq.h"
#include "interface/properties/property_holders.h"
#include "interface/properties/property_store.h"
#include "interface/trk_comms.h"

class CZqocxCtrl {
public:
    // Connects to the manager's link, creates the properties block and starts
    // the event thread (registered with threadManager, which outlives the
    // object). writeFolder is the open's write folder.
    CZqocxCtrl(ThreadManager* threadManager, const std::string& writeFolder);
    virtual ~CZqocxCtrl();
    CZqocxCtrl(const CZqocxCtrl&) = delete;
    CZqocxCtrl& operator=(const CZqocxCtrl&) = delete;

    virtual void OnFreezeEvents(bool freeze);

    void ResetProperties();
    void TraceBanner(const char* tag);

    // Senders. Each builds its method's block from the properties and sends
    // it; a refused method reaches the application through StateException, a
    // lost link through MachineDead, and both leave a code for
    // ZQGetLastError. True when the method was written into the ring.
    bool SendMethod(int methodId);
    bool SendMethodWData(void* block, int methodId);
    void MachineDead();
    void PowerUp();
    void PowerDown();
    void GoReadyToProcess();
    void ImageEndOfFile();
    void FlowStart(int32_t flowOptions);
    void ProcessDocument();
    void MtrEnter();
    void MtrExit();
    void MtrSend();
    void DisplayLine();
    void MtrCommandBinary(const void* data, uint32_t length);
    void SetLED();
    void ReadNVMBlock();
    void WriteNVMBlock();
    void GoIdle();
    void ClearTrack();

    // Drains the event ring; called only by the event thread.
    int ProcessEvents();

    // The client state moved to a track state code: a positive code becomes
    // tTrackState.
    void ApplyTrackState(int32_t trackState);

    zq::PropertyStore& Properties() { return properties_; }
    CTRKCOMMS& Comms() { return comms_; }
    int32_t DeviceType() const { return properties_.getLong(zq::PropertyId::StartSorterType); }

    // The raw device-command values. The event thread writes the responses
    // while the application's threads read them, so each access runs whole
    // under the values' lock: fn must not send, call back or take a lock.
    struct MtrValues {
        zq::TextHolder commandText;
        zq::TextHolder responseText;
        zq::VARIANTLARGE binary;
        zq::VARIANTLONG longs;
        uint32_t binaryLength = 0;  // of the next binary command sent from binary
    };
    template <typename Fn>
    decltype(auto) WithMtr(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mtrLock_);
        return fn(mtr_);
    }

    // Unmaps the image rings and forgets every image pointer and size that
    // pointed into them.
    void UnmapImages();

private:
    bool HandleSendResult(const MethodSendResult& result);
    // A power method from a process that does not own the device: refused
    // like a method illegal in the state, owner and state kept.
    void RefuseNotOwner(int methodId);
    void HandleEvent(int eventId, const uint8_t* record);
    void HandleUnknownEvent(int eventId);
    void ClearImageProperties();
    void SetImage(zq::PropertyId pointer, zq::PropertyId size, zqlink::ImageTypeNumbers type, uint32_t slot,
                  uint32_t recordSize);
    void ReplyRepassVerify();

    zq::PropertyStore properties_;
    CTRKCOMMS comms_;
    std::atomic<bool> freeze_{false};
    std::atomic<bool> dispatching_{false};

    std::mutex mtrLock_;
    MtrValues mtr_;

    // The E_REPASSVERIFY reply carries the record's word and code line.
    uint32_t repassWord_ = 0;
    std::string repassCodeLine_;
};
