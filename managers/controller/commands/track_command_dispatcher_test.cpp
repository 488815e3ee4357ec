/*
 * Checks the track commands in two ways: by calling runTrackCommand directly against a fake
 * transport, and by running TrackCommandThread with its queues, semaphores and trace. The direct
 * tests build a command record, run it, and compare the recorded setup packets with a table, so a
 * change in opcode, length, value, index or order shows up as a mismatch. The thread test posts
 * records into Endpoint0Out, waits for each answer in Endpoint0In, and reads the trace once the
 * thread has been joined. The fixture's context lives for a whole test, so state that one command
 * leaves there is visible to the next.
 */
#include "managers/controller/commands/track_command_dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <filesystem>
#include <unistd.h>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/command_table.h"
#include "managers/controller/commands/fake_track_transport.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/shell/wc_trace.h"

namespace kvmgr {
namespace {

using testing::FakeTrackTransport;

// A recorded request reduced to the fields the tables compare. The defaulted equality lets
// EXPECT_EQ compare whole vectors, order included.
struct Packet {
    TrackDevice device;
    uint8_t requestType, opcode;
    uint16_t value, index, length;
    friend bool operator==(const Packet&, const Packet&) = default;
};

// Lets a failed comparison print packets instead of raw bytes. The byte fields are cast to int
// because a uint8_t would print as a character, and std::dec follows because std::hex stays in
// force on the stream.
std::ostream& operator<<(std::ostream& os, const Packet& s) {
    return os << (s.device == TrackDevice::Teb ? "TEB" : "TC") << " {0x" << std::hex << int(s.requestType)
              << ", " << std::dec << int(s.opcode) << ", " << s.value << ", " << s.index << ", " << s.length << "}";
}

constexpr TrackDevice TC = TrackDevice::TrackController;
constexpr uint8_t OUT = usb::kRequestTypeVendorOut, IN = usb::kRequestTypeVendorIn;

// The arguments run opcode, length, value, index, which is not the field order of Packet: w(12,
// 2048, 4, 5) expects value 4, index 5 and length 2048.
Packet w(uint8_t op, uint16_t len, uint16_t value = 0, uint16_t index = 0) { return {TC, OUT, op, value, index, len}; }
Packet r(uint8_t op, uint16_t len, uint16_t value = 0, uint16_t index = 0) { return {TC, IN, op, value, index, len}; }
// The zero-length write expected straight after the large data reads. The 16-byte read r(34, 16)
// is expected without it.
const Packet kReadResult = w(44, 0);

// The packets for reading all sixteen tables of one camera: the camera goes in the value, the
// table type in the index, and each read is followed by kReadResult, which makes 32 packets.
std::vector<Packet> tableReads(uint16_t camera) {
    std::vector<Packet> out;
    for (uint16_t type = 0; type < 16; ++type) {
        out.push_back(r(13, 2048, camera, type));
        out.push_back(kReadResult);
    }
    return out;
}

std::vector<Packet> concat(std::vector<Packet> a, const std::vector<Packet>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One command with its expected packets. An empty params leaves every byte after the id zero.
struct Row {
    TcId id;
    std::function<void(std::vector<uint8_t>&)> params;
    std::vector<Packet> expected;
};

void put32(std::vector<uint8_t>& c, std::size_t at, uint32_t v) { wire::storeLe32(c.data() + at, v); }

class DispatcherTest : public ::testing::Test {
protected:
    // No sleep or print hook is set, so the commands run without either. The process id in the
    // directory name keeps test processes running side by side apart, and removing the directory
    // first clears what an earlier process with the same id may have left.
    DispatcherTest() : queues(BufQueMgrOptions{false}) {
        ctx.transport = &fake;
        ctx.queues = &queues;
        ctx.sleep = nullptr;
        ctx.print = nullptr;
        dir = std::filesystem::temp_directory_path() / ("tcmd_disp_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "BIN");
        ctx.setWriteRoot(dir.string());
    }
    ~DispatcherTest() override { std::filesystem::remove_all(dir); }

    // Builds a zeroed record, stores the id at offset 0, lets the row fill its parameters, and
    // returns what the transport recorded. Each packet is also passed through checkSetupPacket for
    // the device it was sent to.
    std::vector<Packet> run(const Row& row, TcResult& result) {
        std::vector<uint8_t> command(kCommandItemSize), out(kCommandItemSize - kResultDataOffset);
        put32(command, 0, static_cast<uint32_t>(row.id));
        // Calling an empty std::function would throw, and many rows have none.
        if (row.params) row.params(command);
        // The fake outlives the row, so without this the packets of earlier rows would be counted
        // again.
        fake.requests.clear();
        std::string_view name;
        result = runTrackCommand(ctx, command, out, name);
        std::vector<Packet> sent;
        for (const auto& q : fake.requests) {
            sent.push_back({q.device, q.setup.bmRequestType, q.setup.bRequest, q.setup.wValue,
                            q.setup.wIndex, q.setup.wLength});
            // An EXPECT is needed here, since the ASSERT macros return without a value and this
            // function returns a vector.
            EXPECT_EQ(checkSetupPacket(q.setup.packet(), q.device == TC ? usb::UsbDeviceKind::TrackController
                                                               : usb::UsbDeviceKind::TebBoard),
                      SetupCheck::Ok)
                << "opcode " << int(q.setup.bRequest);
        }
        return sent;
    }

    // The context points at the fake and the queues. Members are destroyed in reverse order, so
    // declaring ctx after them means it goes first.
    FakeTrackTransport fake;
    CBufQueMgr queues;
    TrackCommandContext ctx;
    std::filesystem::path dir;
};

// The setup packets of every track command, in the order they are sent, with
// a device that answers every request with success.
TEST_F(DispatcherTest, SetupPacketsOfEveryCommand) {
    // An endorsement item for document 7 waits in the queue.
    uint8_t* item = queues.openNewBufQue(BufQueId::Endorsement);
    // Stops the test here, because the following lines write through the pointer.
    ASSERT_NE(item, nullptr);
    wire::storeLe32(item, 7);
    item[kEndorsementStartOffset] = 3;
    wire::storeLe32(item + kEndorsementSizeOffset, 40);
    wire::storeLe32(item + kEndorsementSize2Offset, 40);
    queues.closeNewBufQue(BufQueId::Endorsement);

    // The two store commands that use this first read back all sixteen tables of camera 1 and then
    // write table 9 twice, with values 1 and 3: 34 packets in all.
    std::vector<Packet> storeBlock = concat(tableReads(1), {w(12, 2048, 1, 9), w(12, 2048, 3, 9)});
    // The rows run in this order on one context, and the endorsement row uses up the item queued
    // above by asking for the same document number, 7.
    const std::vector<Row> rows = {
        {TcId::TC_GO_IDLE, {}, {w(1, 0)}},
        {TcId::TC_XFER_FILE, [](auto& c) { put32(c, 4, 0); }, {}},
        {TcId::TC_READ_FLASH_BYTE, {}, {}},
        {TcId::TC_READ_MEM_ADDR, [](auto& c) { put32(c, 4, 0x1234); }, {w(8, 4)}},
        {TcId::TC_WRITE_MEM_ADDR, {}, {w(9, 8)}},
        {TcId::TC_SCANLINE_CAPTURE, {}, {}},
        {TcId::TC_STORE_CALIBRATION_LEVELS, [](auto& c) { put32(c, 4, 2); put32(c, 8, 5); c[2060] = 1; },
         {w(12, 2048, 4, 5)}},
        {TcId::TC_GET_CALIBRATION_RESULTS, {}, {}},
        {TcId::TC_RUN_MTR, [](auto& c) { wire::storeLe16(c.data() + 5, 0x1234); }, {w(15, 128, 0x1234)}},
        {TcId::TC_GET_REVISION, {}, {w(17, 8)}},
        {TcId::TC_GET_CAMERA_TYPES, {}, {w(18, 0)}},
        {TcId::TC_SET_CAMERA_LEVELS, [](auto& c) { put32(c, 4, 1); }, {w(19, 24, 1)}},
        {TcId::TC_GET_MACHINE_STATISTICS, {}, {r(20, 4096), kReadResult}},
        {TcId::TC_SET_MACHINE_STATISTICS, {}, {w(36, 4096)}},
        {TcId::TC_GET_MACHINE_STATUS, {}, {w(21, 0)}},
        {TcId::TC_GET_DOCUMENT_LENGTH, {}, {w(22, 0)}},
        {TcId::TC_SET_USER_LEDS, {}, {w(23, 2)}},
        {TcId::TC_CONFIGURE_MACHINE, {}, {w(25, 22)}},
        {TcId::TC_COMPENSATE_SENSORS, {}, {w(26, 0)}},
        {TcId::TC_GO_READY_TO_PROCESS, {}, {w(27, 64)}},
        {TcId::TC_SEND_DOCUMENT_PARAMS, {}, {w(28, 5)}},
        {TcId::TC_RUN_MOTORS, {}, {w(29, 2)}},
        {TcId::TC_SEND_ENDORSEMENT, [](auto& c) { put32(c, 4, 7); c[10] = 1; }, {w(30, 15)}},
        {TcId::TC_DISPOSE_DOCUMENT, {}, {w(31, 7)}},
        {TcId::TC_GET_MACHINE_CAPABILITIES, {}, {w(8, 4), w(9, 8), w(8, 4), w(8, 4), w(8, 4), w(8, 4), w(8, 4), w(8, 4), w(8, 4)}},  // then the serial number, a word a read
        {TcId::TC_IMAGE_SETUP, {}, {}},
        {TcId::TC_READER_SETUP, {}, {w(9, 8)}},
        {TcId::TC_ENDORSER_SETUP, {}, {}},
        {TcId::TC_CALIBRATE_CAMERA, {}, {}},
        {TcId::TC_GET_ENDORSER_INFO, {}, {r(34, 16)}},
        {TcId::TC_WRITE_ENDORSER_MEM, {}, {w(35, 2)}},
        {TcId::TC_GET_APP_STATS, {}, {r(38, 4096), kReadResult}},
        {TcId::TC_SET_APP_STATS, {}, {w(37, 4096)}},
        {TcId::TC_ENDORSER_NOSE_BLOW, {}, {w(1, 0), w(39, 0, 4)}},
        {TcId::TC_STORE_DBLDOC_CAL_DATA, [](auto& c) { c[4] = 5; c[5] = 6; }, storeBlock},
        {TcId::TC_RAW_SCANLINE_SETUP, [](auto& c) { put32(c, 4, 2); c[8] = 3; }, {w(10, 3, 2)}},
        {TcId::TC_RAW_SCANLINE_XFER, [](auto& c) { c[4] = 1; wire::storeLe16(c.data() + 5, 100); },
         {r(11, 100, 3), kReadResult}},
        {TcId::TC_GET_CALIBRATION_LEVELS, [](auto& c) { put32(c, 4, 1); put32(c, 8, 3); },
         {r(13, 2048, 1, 3), kReadResult}},
        {TcId::TC_DISABLE_NORMALIZATION, {}, {w(24, 2592, 1, 768), w(24, 2592, 2, 768)}},
        {TcId::TC_GET_TEB_REVISION, {}, {{TrackDevice::Teb, OUT, 17, 0, 0, 0}}},
        {TcId::TC_RETRIEVE_NVM_APP_DATA, [](auto& c) { put32(c, 4, 3); }, {r(13, 2048, 1, 9), kReadResult}},
        {TcId::TC_STORE_NVM_APP_DATA, [](auto& c) { put32(c, 4, 3); c[8] = 1; }, storeBlock},
        {TcId::TC_CHECK_FOR_DOCUMENT, {},
         {w(10, 3, 1), r(11, 1296, 3), kReadResult, w(10, 3, 2), r(11, 1296, 3), kReadResult}},
        {TcId::TC_GET_MACHINE_FEATURES, {}, {r(45, 256), kReadResult}},
        {TcId::TC_GET_IMAGE_RESOLUTION, {}, {w(46, 0)}},
        {TcId::TC_GET_DEVICE_PARAMETERS, {}, {r(47, 4096), kReadResult}},
        {TcId::TC_STORE_DEVICE_PARAMETERS, {}, {w(48, 4096)}},
    };
    // Ties the table to the command list: a command that becomes known without gaining a row stops
    // the test before any row runs.
    std::size_t known = 0;
    for (uint32_t id = 0; id < kTcIdCount; ++id) known += isKnownTrackCommand(id) ? 1 : 0;
    ASSERT_EQ(rows.size(), known) << "every command has a row";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(trackCommandName(static_cast<uint32_t>(row.id))));
        TcResult result;
        // run fills result as a side effect, so the check of result has to come after this
        // statement.
        EXPECT_EQ(run(row, result), row.expected);
        EXPECT_FALSE(result.failed());
    }
    // run clears only the requests, so the bulk writes add up over every row. Exactly one is
    // expected, with the 40 bytes given as the item's size. The at call throws if there is none,
    // as the EXPECT before it does not stop the test.
    EXPECT_EQ(fake.bulkOut.size(), 1u) << "the endorsement image";
    EXPECT_EQ(fake.bulkOut.at(0).size(), 40u);
}

TEST_F(DispatcherTest, UnknownIdsAndFileTypesSendNothing) {
    // A refused id still sets the name, which is what the trace prints for it.
    for (uint32_t id : {24u, 30u, 38u, 43u, 53u, 1000u}) {
        std::vector<uint8_t> command(64), out(64);
        wire::storeLe32(command.data(), id);
        std::string_view name;
        fake.requests.clear();
        EXPECT_EQ(runTrackCommand(ctx, command, out, name), (TcResult{2, 18, 2})) << id;
        EXPECT_EQ(name, "Unknown Track Command");
        EXPECT_TRUE(fake.requests.empty());
    }
    std::vector<uint8_t> command(64), out(64);
    wire::storeLe32(command.data(), 1);
    // For id 1 the file type sits at offset 4. An unknown type gives the same result as an unknown
    // id but a name of its own, while type 1 succeeds, also without sending a packet.
    wire::storeLe32(command.data() + 4, 8);
    std::string_view name;
    EXPECT_EQ(runTrackCommand(ctx, command, out, name), (TcResult{2, 18, 2}));
    EXPECT_EQ(name, "TC_XFER_FILE: Unknown file type");
    wire::storeLe32(command.data() + 4, 1);
    EXPECT_EQ(runTrackCommand(ctx, command, out, name), (TcResult{}));
    EXPECT_EQ(name, "TC_XFER_FILE: FILE_RD_FLASH_PROM");
    EXPECT_TRUE(fake.requests.empty());
}

// Through the thread: a command posted before the transport is up is answered
// once it is, ids 24 and 53 are answered (2, 18, 2) and traced as unknown.
TEST(TrackCommandThreadTest, AnswersThroughTheQueuesAndTraces) {
    FakeTrackTransport fake;
    CBufQueMgr queues(BufQueMgrOptions{false});
    InterThreadSemaphores semaphores;
    ASSERT_TRUE(semaphores.create());
    WCTrace trace;
    trace.setStopped(false);
    platform::Handle shutdown = platform::createEvent(true, false);
    TrackCommandContext ctx;
    ctx.transport = &fake;
    ctx.queues = &queues;
    ctx.trace = &trace;
    ctx.print = nullptr;
    // One event serves both the thread and, through this signal, the context, so setting it once
    // reaches both.
    StopSignal stop{&shutdown, nullptr};
    ctx.stop = &stop;

    // Posts a command as a client would. The item is cleared first because a queue slot may hold
    // the bytes of an earlier command, and publishing is given the semaphore that the thread waits
    // on.
    const auto post = [&](uint32_t id) {
        uint8_t* item = queues.openNewBufQue(BufQueId::Endpoint0Out);
        ASSERT_NE(item, nullptr);
        std::memset(item, 0, kCommandItemSize);
        wire::storeLe32(item, id);
        ASSERT_TRUE(publishBufQue(queues, BufQueId::Endpoint0Out, semaphores.get(InterThreadSem::Sem1TrackCommandAvail)));
    };
    // Waits up to five seconds for one answer. The header is copied out before the slot is freed,
    // since a freed slot can be filled again; a missing item yields a zeroed header, so the
    // caller's checks fail instead of reading through null.
    const auto answer = [&] {
        EXPECT_EQ(platform::waitOne(semaphores.get(InterThreadSem::Sem2TrackResponseAvail), 5000), platform::kWaitObject0);
        const uint8_t* item = queues.openOldestBufQue(BufQueId::Endpoint0In);
        TrackResultHeader header{};
        if (item != nullptr) std::memcpy(&header, item, sizeof header);
        queues.closeOldestBufQue(BufQueId::Endpoint0In);
        queues.freeOldestBufQue(BufQueId::Endpoint0In);
        return header;
    };

    post(24);  // before the thread (and so the transport) is up
    std::thread thread([&] { TrackCommandThread(ctx, semaphores, shutdown); });
    TrackResultHeader h = answer();
    EXPECT_EQ(h.id, 24u);
    EXPECT_EQ(h.result, (TcResult{2, 18, 2}));
    post(53);
    h = answer();
    EXPECT_EQ(h.id, 53u);
    EXPECT_EQ(h.result, (TcResult{2, 18, 2}));
    post(static_cast<uint32_t>(TcId::TC_GET_MACHINE_STATUS));
    h = answer();
    EXPECT_EQ(h.result, (TcResult{}));
    platform::setEvent(shutdown);
    // Joining before the trace and the fake are read means no other thread is still writing to
    // them, and it keeps the referenced locals alive for as long as the thread runs.
    thread.join();

    StringTraceDumpSink sink;
    trace.writeRecords(sink);
    std::size_t unknown = 0, at = 0;
    while ((at = sink.text.find("TRKCMD: Unknown Track Command Complete", at)) != std::string::npos) {
        ++unknown;
        // Moves past the start of the match just found; otherwise find would return the same
        // position for ever.
        ++at;
    }
    EXPECT_EQ(unknown, 2u);
    EXPECT_NE(sink.text.find("TRKCMD: TC_GET_MACHINE_STATUS Complete"), std::string::npos);
    // Opcode 21 belongs to the status command, so the two unknown ids put nothing on the wire.
    EXPECT_TRUE(fake.opcodes() == std::vector<uint8_t>{21});
}

}  // namespace
}  // namespace kvmgr
