#include "demo/prandek_wrapper.h"

#include <cinttypes>
#include <cstring>
#include <exception>
#include <vector>

#include "demo/demo_log.h"
#include "demo/program_folder.h"
#include "demo/scan_list.h"
#include "platform/ini_file.h"

namespace {

constexpr int32_t kCutResult = -1022;  // the text did not fit and came back cut
constexpr int32_t kExceptionCodeBufferSize = 32;
constexpr int32_t kTextBufferSize = 100;

// A text property: cut texts stay cut, any other failure gives "".
std::string textOf(int32_t (*getter)(PrandekHandle*, char*, int32_t), PrandekHandle* handle, int32_t size) {
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    const int32_t result = getter(handle, buffer.data(), size);
    if (result < 0 && result != kCutResult) return {};
    buffer.back() = '\0';
    return buffer.data();
}

std::string pathOf(int32_t (*getter)(PrandekHandle*, char*), PrandekHandle* handle) {
    std::vector<char> buffer(ZQ_PATH_BUFFER_SIZE, '\0');
    if (getter(handle, buffer.data()) < 0) return {};
    buffer.back() = '\0';
    return buffer.data();
}

Prandek* wrapperOf(PrandekHandle* handle) {
    return handle ? reinterpret_cast<Prandek*>(handle->appContext) : nullptr;
}

}  // namespace

Prandek::Prandek(PrandekEventSink* sink) {
    listeners_.push_back(sink);
    try {
        open();
    } catch (const std::exception& error) {
        LogPrintf("Exception in Prandek.ctor occurred: %s", error.what());
    } catch (...) {
        LogPrintf("Unknown Exception in Prandek.ctor");
    }
}

void Prandek::open() {
    table_ = ZQCallbackTable{};  // size word 0: the library takes Connected to Warning
    table_.Connected = ConnectedCallback;
    table_.Disconnected = DisconnectedCallback;
    table_.DocComplete = DocCompleteCallback;
    table_.DocImageComplete = DocImageCompleteCallback;
    table_.DocReadComplete = DocReadCompleteCallback;
    table_.ExceptionComplete = ExceptionCompleteCallback;
    table_.ExceptionInProgress = ExceptionInProgressCallback;
    table_.FlowStopped = FlowStoppedCallback;
    table_.HopperEmpty = HopperEmptyCallback;
    table_.Idle = IdleCallback;
    table_.PoweredDown = PoweredDownCallback;
    table_.PoweredUp = PoweredUpCallback;
    table_.PoweringUp = PoweringUpCallback;
    table_.Readying = ReadyingCallback;
    table_.ReadyToProcess = ReadyToProcessCallback;
    table_.StateException = StateExceptionCallback;

    programFolder_ = DemoProgramFolder();
    const std::string write = programFolder_ + "Runtime\\";
    const std::string config = programFolder_ + "Patching\\";
    LogPrintf("Setting trkBaseWrite to %s, trkBaseConfig to %s", write.c_str(), config.c_str());
    const std::string deviceFile = programFolder_ + "OstrelIdentifier.ini";
    const int32_t deviceType =
        platform::ini::getInt("OSTREL", "DEVICE", 0, deviceFile.c_str()) != 0 ? ZQ_DEVICE_DERIDEZODARUD : ZQ_DEVICE_QUINDLE;

    handle_ = ZQOpenHandleEx(deviceType, write.c_str(), config.c_str(), 0);
    if (handle_ <= 0) return;
    PrandekHandle* handle = Handle();
    handle->appContext = reinterpret_cast<uintptr_t>(this);
    ZQSetCallBacks(handle, &table_);
    setZQpupRemapCharsAbove80Hex(handle, 1);
    setZQpAppDocData(handle, "", 0);
    setZQiEndorserLines(handle, 0);
}

Prandek::~Prandek() {
    if (handle_ != 0) ZQCloseHandle(reinterpret_cast<PrandekHandle*>(handle_));
}

void Prandek::AddListener(PrandekEventSink* sink) {
    std::lock_guard<std::mutex> lock(listenersLock_);
    listeners_.push_back(sink);
}

PrandekHandle* Prandek::Handle() const {
    return handle_ > 0 ? reinterpret_cast<PrandekHandle*>(handle_) : nullptr;
}

std::string Prandek::GetExceptionCode() const {
    return textOf(getZQepExceptionCode, Handle(), kExceptionCodeBufferSize);
}
std::string Prandek::GetCodeLine1() const { return textOf(getZQrRdr1CodeLine, Handle(), kTextBufferSize); }
std::string Prandek::GetCodeLine2() const { return textOf(getZQrRdr2CodeLine, Handle(), kTextBufferSize); }
std::string Prandek::GetCodeLine3() const { return textOf(getZQrRdr3CodeLine, Handle(), kTextBufferSize); }
std::string Prandek::GetTrkBaseConfigPath() const { return pathOf(getZQpupTrkBaseConfigPath, Handle()); }
std::string Prandek::GetTrkBaseWritePath() const { return pathOf(getZQpupTrkBaseWritePath, Handle()); }
std::string Prandek::GetSerialNumber() const { return textOf(getZQtSerialNumber0, Handle(), kTextBufferSize); }

void Prandek::EnableEndorserLine(int n) {
    if (n < 1 || n > 32) return;
    PrandekHandle* handle = Handle();
    const uint32_t lines = static_cast<uint32_t>(getZQiEndorserLines(handle)) | (1u << (n - 1));
    setZQiEndorserLines(handle, static_cast<int32_t>(lines));
}

void Prandek::SetEndorseLine(int n, const std::string& text) {
    static constexpr int32_t (*kSetters[])(PrandekHandle*, const char*) = {
        setZQpEndRearLine1, setZQpEndRearLine2, setZQpEndRearLine3, setZQpEndRearLine4};
    if (n >= 1 && n <= 4) kSetters[n - 1](Handle(), text.c_str());
}

void Prandek::SetNextEndorseLine(int n, const std::string& text) {
    static constexpr int32_t (*kSetters[])(PrandekHandle*, const char*) = {
        setZQnextEndRearLine1, setZQnextEndRearLine2, setZQnextEndRearLine3, setZQnextEndRearLine4};
    if (n >= 1 && n <= 4) kSetters[n - 1](Handle(), text.c_str());
}

void Prandek::CopyImages(Entry* entry) {
    struct Kind {
        int32_t (*size)(PrandekHandle*);
        const void* (*pointer)(PrandekHandle*);
    };
    static constexpr Kind kKinds[kImageSlotCount] = {
        {getZQimg1FrontSize, getZQimg1FrontPtr},         {getZQimg2FrontSize, getZQimg2FrontPtr},
        {getZQimg1RearSize, getZQimg1RearPtr},           {getZQimg2RearSize, getZQimg2RearPtr},
        {getZQimgSnippetSize, getZQimgSnippetPtr},       {getZQimgFrontColorSize, getZQimgFrontColorPtr},
        {getZQimgRearColorSize, getZQimgRearColorPtr},   {getZQimgFrontUVSize, getZQimgFrontUVPtr},
    };
    PrandekHandle* handle = Handle();
    for (int slot = 0; slot < kImageSlotCount; ++slot) {
        const int32_t size = kKinds[slot].size(handle);
        if (size <= 0 || entry->Buffer(slot)) continue;
        const void* bytes = kKinds[slot].pointer(handle);
        if (!bytes) continue;
        std::memcpy(entry->Allocate(slot, size), bytes, static_cast<size_t>(size));
    }
    const auto at = [&](int slot) { return reinterpret_cast<uintptr_t>(entry->Buffer(slot)); };
    LogPrintf("Copying image data: F1[%d @%" PRIxPTR "] F2[%d @%" PRIxPTR "] R1[%d @%" PRIxPTR "] R2[%d @%" PRIxPTR
              "] S[%d @%" PRIxPTR "] F4[%d @%" PRIxPTR "] R3[%d @%" PRIxPTR "] F5[%d @%" PRIxPTR "]",
              entry->Size(0), at(0), entry->Size(1), at(1), entry->Size(2), at(2), entry->Size(3), at(3),
              entry->Size(4), at(4), entry->Size(5), at(5), entry->Size(6), at(6), entry->Size(7), at(7));
}

template <typename Op>
void Prandek::fanOut(PrandekHandle* handle, Op op) {
    Prandek* wrapper = wrapperOf(handle);
    if (!wrapper) return;
    for (size_t i = 0;; ++i) {
        PrandekEventSink* sink = nullptr;
        {
            std::lock_guard<std::mutex> lock(wrapper->listenersLock_);
            if (i >= wrapper->listeners_.size()) return;
            sink = wrapper->listeners_[i];
        }
        op(sink);
    }
}

#define DEMO_FAN_OUT(callback, operation) \
    void Prandek::callback(PrandekHandle* handle) { \
        fanOut(handle, [handle](PrandekEventSink* sink) { sink->operation(handle); }); \
    }
DEMO_FAN_OUT(ConnectedCallback, OnConnected)
DEMO_FAN_OUT(DisconnectedCallback, OnDisconnected)
DEMO_FAN_OUT(DocCompleteCallback, OnDocComplete)
DEMO_FAN_OUT(DocImageCompleteCallback, OnDocImageComplete)
DEMO_FAN_OUT(DocReadCompleteCallback, OnDocReadComplete)
DEMO_FAN_OUT(ExceptionCompleteCallback, OnExceptionComplete)
DEMO_FAN_OUT(ExceptionInProgressCallback, OnExceptionInProgress)
DEMO_FAN_OUT(FlowStoppedCallback, OnFlowStopped)
DEMO_FAN_OUT(HopperEmptyCallback, OnHopperEmpty)
DEMO_FAN_OUT(IdleCallback, OnIdle)
DEMO_FAN_OUT(PoweredDownCallback, OnPoweredDown)
DEMO_FAN_OUT(PoweredUpCallback, OnPoweredUp)
DEMO_FAN_OUT(PoweringUpCallback, OnPoweringUp)
DEMO_FAN_OUT(ReadyingCallback, OnReadying)
DEMO_FAN_OUT(ReadyToProcessCallback, OnReadyToProcess)
#undef DEMO_FAN_OUT

void Prandek::StateExceptionCallback(PrandekHandle* handle, const char* state, const char* method,
                                     const char* message) {
    fanOut(handle, [&](PrandekEventSink* sink) { sink->OnStateException(handle, state, method, message); });
}
