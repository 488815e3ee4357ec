// The track commands over a device whose every answer comes from the input:
// the kit status of each request, the 129-byte response record (its opcode
// mostly the one asked for, its result and data as they come) and the data
// stage of each reading request. A few commands run on one context, so what
// one answer leaves behind (cartridge record, model, performance file) meets
// the next. Once the input is spent every request fails, as a detached
// scanner's would.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/command_records.h"
#include "managers/controller/commands/tc_ids.h"
#include "managers/controller/commands/track_command_context.h"
#include "managers/controller/commands/track_command_dispatcher.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/shell/application_settings.h"

namespace {

using namespace kvmgr;

class FuzzedTransport : public TrackTransport {
public:
    explicit FuzzedTransport(FuzzedDataProvider& in) : in_(in) {}

    bool initComms() override { return true; }
    usb::KitStatus sendEp0Command(usb::Ep0SetupPacket&, void* receive, const void*, uint32_t,
                                  uint32_t receiveLength, TrackDevice, bool) override {
        if (in_.remaining_bytes() == 0) return usb::kKitDeviceNotFound;
        if (in_.ConsumeIntegral<uint8_t>() == 0xEE) return usb::kKitTransactionError;
        if (receive != nullptr && receiveLength != 0) {
            const std::string bytes = in_.ConsumeBytesAsString(receiveLength);
            std::memset(receive, 0, receiveLength);
            std::memcpy(receive, bytes.data(), bytes.size());
        }
        return usb::kKitSuccess;
    }
    bool readEp0Response(uint8_t opcode, usb::Ep0Response* response, bool, TrackDevice) override {
        *response = usb::Ep0Response{};
        if (in_.remaining_bytes() == 0) return false;
        const uint8_t shape = in_.ConsumeIntegral<uint8_t>();
        if (shape == 0xEE) return false;  // the read itself failed
        const std::string bytes = in_.ConsumeBytesAsString(usb::kEp0ResponseSize);
        std::memcpy(response, bytes.data(), bytes.size());
        // A response to another opcode is dropped by the transport; the
        // commands only ever see their own.
        response->opcode = opcode;
        if (shape < 0xC0) response->result = 0;
        return response->result == 0;
    }
    usb::KitStatus usbOut(const void*, uint32_t) override {
        if (in_.remaining_bytes() == 0) return usb::kKitDeviceNotFound;
        return in_.ConsumeIntegral<uint8_t>() == 0xEE ? usb::kKitTransactionError : usb::kKitSuccess;
    }
    bool tebAttached() override { return teb_; }
    bool deviceWasDetached() override { return false; }
    void setTeb(bool teb) { teb_ = teb; }

private:
    FuzzedDataProvider& in_;
    bool teb_ = false;
};

const std::filesystem::path& writeRoot() {
    static const std::filesystem::path& root = *new std::filesystem::path([] {
        std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("zq_responses_fuzz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "BIN");
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(writeRoot(), error);
        });
        return dir;
    }());
    return root;
}

// One context for the run, its kept state set back to a new context's at each
// input: a context made per input cost more than the input's commands (its
// settings snapshot alone is tens of kilobytes of fresh pages).
TrackCommandContext& freshContext() {
    static TrackCommandContext* ctx = [] {
        auto* c = new TrackCommandContext;
        c->sleep = nullptr;
        c->print = nullptr;
        c->setWriteRoot(writeRoot().string());
        return c;
    }();
    static const ApplicationSettings* blank = new ApplicationSettings{};
    ctx->options = DeviceOptions{};
    ctx->model = ScannerModel{};
    ctx->hardwareRevision = 0;
    ctx->configureByte16Set = false;
    ctx->keptCartridge = EndorserCartridgeInfo{};
    ctx->rawLineSources = {};
    ctx->doubleDocMode = 0;
    ctx->doubleDocCalibration = {};
    ctx->performanceFile.CloseTebPerformanceFile();
    *ctx->settingsSnapshot = *blank;
    return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static CBufQueMgr* queues = new CBufQueMgr(BufQueMgrOptions{false});
    FuzzedTransport transport(in);
    TrackCommandContext& ctx = freshContext();
    ctx.transport = &transport;
    ctx.queues = queues;
    ctx.options.TebBoardExpected = in.ConsumeBool();
    transport.setTeb(ctx.options.TebBoardExpected);
    ctx.machineType = in.ConsumeIntegralInRange<uint8_t>(0, 4);

    static std::vector<uint8_t>& command = *new std::vector<uint8_t>(kCommandItemSize);
    static std::vector<uint8_t>& result = *new std::vector<uint8_t>(kCommandItemSize - kResultDataOffset);
    std::fill(result.begin(), result.end(), 0);
    for (int i = 0; i < 4 && in.remaining_bytes() > 0; ++i) {
        std::fill(command.begin(), command.end(), 0);
        const uint32_t id = in.ConsumeIntegralInRange<uint32_t>(0, kTcIdCount - 1);
        // A file transfer reads the program files from the write root, not
        // from the device.
        if (id == static_cast<uint32_t>(TcId::TC_XFER_FILE)) continue;
        if (id == static_cast<uint32_t>(TcId::TC_SEND_ENDORSEMENT)) {
            // The controller queues the document's endorsement before it asks
            // for it to be sent.
            if (uint8_t* item = queues->openNewBufQue(BufQueId::Endorsement)) {
                wire::storeLe32(item, 7);
                item[kEndorsementStartOffset] = 3;
                wire::storeLe32(item + kEndorsementSizeOffset, 40);
                wire::storeLe32(item + kEndorsementSize2Offset, 40);
                queues->closeNewBufQue(BufQueId::Endorsement);
            }
        }
        wire::storeLe32(command.data(), id);
        // The few small parameters that choose a command's device steps.
        const std::string parameters = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 12));
        std::memcpy(command.data() + kCommandParamOffset, parameters.data(), parameters.size());
        std::string_view name;
        runTrackCommand(ctx, command, result, name);
    }
    ctx.transport = nullptr;
    return 0;
}
