// Golden bytes: every method block the senders build, compared byte for byte
// with blocks laid out here by raw offset, and every event record the
// dispatcher reads, laid out by raw offset and checked through the getters.
// Offsets are written as numbers on purpose: they must not follow the structs.
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/link/link_ids.h"
#include "interface/testing/open_device.h"
#include "zq/zq.h"

namespace {

using Bytes = std::vector<uint8_t>;
using prandek_test::callbacks;

// A run of bytes at an absolute offset of a block. The bytes carry no type or terminator, so
// neighbouring fields may touch.
struct Field {
    size_t offset;
    Bytes bytes;
};

// Low byte first, whatever the host's order: 50001 is 0xC351 and becomes 51 C3 00 00.
Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Adds no terminator; where a block needs one, it comes from the zeros that layout() starts with.
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

// Bytes that no field covers stay zero and are compared too, so a sender that leaves stray data in
// a gap or behind a text fails. Fields are copied in order, a later one over an earlier one.
Bytes layout(size_t size, const std::vector<Field>& fields) {
    Bytes out(size, 0);
    for (const Field& f : fields) {
        // A field may end exactly at the block's end: the last one of the ready block starts at
        // 2644 and fills up to 2648.
        EXPECT_LE(f.offset + f.bytes.size(), size);
        std::copy(f.bytes.begin(), f.bytes.end(), out.begin() + static_cast<ptrdiff_t>(f.offset));
    }
    return out;
}

class RecordFixtures : public prandek_test::OpenDevice {
protected:
    // Runs send, then compares the one method it wrote with the layout.
    void expectMethod(const char* name, const std::function<void()>& send, size_t size,
                      const std::vector<Field>& fields) {
        // Adds the method's name to a failure inside this helper, which otherwise shows only
        // shared lines.
        SCOPED_TRACE(name);
        // Taken before the send, so methods recorded earlier in the test do not satisfy the wait.
        const size_t before = count();
        send();
        // The return of a send does not show that the fake has recorded the block, hence the wait
        // of up to five seconds.
        ASSERT_TRUE(fakemgr::control().waitForMethods(before + 1, std::chrono::milliseconds(5000)));
        fakemgr::Record got;
        {
            std::lock_guard<std::mutex> guard(fakemgr::control().lock);
            // Exactly one more: a send that had already caused a second method would fail here.
            ASSERT_EQ(fakemgr::control().methods.size(), before + 1);
            // Copied under the lock, so the comparison can run without holding it.
            got = fakemgr::control().methods.back();
        }
        const Bytes want = layout(size, fields);
        // Has to come before the loop, which indexes both blocks by the expected size.
        ASSERT_EQ(got.size(), want.size());
        // Stops at the first difference and prints its offset, which can be looked up in the field
        // list.
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
    }
    // Takes the fake's lock itself, so it must not be called by code that already holds it: the
    // mutex is not recursive.
    size_t count() {
        std::lock_guard<std::mutex> guard(fakemgr::control().lock);
        return fakemgr::control().methods.size();
    }
    // Must run before the send it is meant to answer. It replaces the whole list for this method,
    // leaving a single event.
    void reply(int methodId, const Bytes& event) {
        std::lock_guard<std::mutex> guard(fakemgr::control().lock);
        fakemgr::control().replies[methodId] = {event};
    }
    // Passes the running number of this callback along with the event: the second post for
    // "DocReadComplete" passes 2.
    void post(const Bytes& event, const std::string& callback) {
        prandek_test::OpenDevice::post(fakemgr::Record(event), callback,
                                       ++posted_[callback]);
    }
    // Starts at 0 for a new name and counts posts only; callbacks that come from reply() are not
    // included.
    std::map<std::string, size_t> posted_;
};

// The sends follow the order in which the device states allow them, from powered off through idle
// and ready to flowing and back. Properties persist between blocks, so a value set early, such as
// the sorter id 5, shows up in later ones.
TEST_F(RecordFixtures, MethodBlocks) {
    using namespace zqlink;
    PrandekHandle* h = handle_;

    // Powered off.
    setZQpupSorterIdentifier(h, std::string(300, 'A').c_str());
    setZQpupIpAddressBase(h, "10.0.0.1");
    reply(M_POWERUP, layout(10, {{0, u32(2)}, {4, u16(2)}}));
    // The identifier takes 260 bytes from offset 4: 259 of the 300 characters fit and byte 263
    // stays zero as terminator. The port at 524 is the device's reset value, which this test never
    // sets.
    expectMethod("M_POWERUP", [&] { ZQPowerUp(h); }, 528,
                 {{0, u32(1)}, {4, fill(259, 'A')}, {264, str("10.0.0.1")}, {524, u32(50001)}});
    // The state moves on with the manager's event, so the idle methods have to wait for its
    // callback.
    ASSERT_TRUE(callbacks().waitFor("PoweredUp"));

    // Idle.
    setZQtSorterId(h, 5);
    setZQtDspWriteLine1(h, "Hello");
    setZQtDspWriteLine2(h, std::string(25, 'L').c_str());
    // The second line starts at 28 and the block ends at 48, so 19 of 25 characters fit with the
    // terminator.
    expectMethod("M_DISPLAYLINE", [&] { ZQDisplayLine(h); }, 48,
                 {{0, u32(28)}, {4, u32(5)}, {8, str("Hello")}, {28, fill(19, 'L')}});
    setZQledState(h, -2);
    // -2 is sent as 16 bits, 0xFFFE, so the bytes are FE FF.
    expectMethod("M_SETLED", [&] { ZQSetLED(h); }, 10, {{0, u32(32)}, {4, u32(5)}, {8, u16(0xFFFE)}});
    setZQnvmReadBlockIndex(h, 7);
    // The read request has the full size of 16 + 4048 bytes and asks for 4048, but its data part
    // stays zero.
    expectMethod("M_READNVMBLOCK", [&] { ZQReadNVMBlock(h); }, 4064,
                 {{0, u32(49)}, {4, u32(5)}, {8, u32(7)}, {12, u32(4048)}});
    setZQnvmWriteBlockIndex(h, 8);
    const Bytes nvm = fill(5000, 0x6B);
    // The setter reports the cut yet keeps the first 4048 bytes, and the write below sends exactly
    // those.
    EXPECT_EQ(setZQnvmWriteData(h, nvm.data(), 5000), ZQ_RESULT_BAD_ARGUMENT);
    expectMethod("M_WRITENVMBLOCK", [&] { ZQWriteNVMBlock(h); }, 4064,
                 {{0, u32(50)}, {4, u32(5)}, {8, u32(8)}, {12, u32(4048)}, {16, fill(4048, 0x6B)}});

    const ZQMtrInterface* mtr = ZQQHVMTRI();
    // Command text is pairs of hex digits in either case: "0A1b" becomes the two bytes 0A 1B.
    mtr->SetCommandText(h, "0A1b");
    reply(M_MTRENTER, layout(8, {{0, u32(21)}}));
    expectMethod("M_MTRENTER", [&] { mtr->Enter(h); }, 269, {{0, u32(18)}, {4, u32(5)}, {8, {0x0A, 0x1B}}});
    ASSERT_TRUE(callbacks().waitFor("MTREntered"));
    mtr->SetCommandText(h, "FF00zz11");
    // Conversion ends at the first pair that is not hex: FF and 00 are sent, and the 11 after "zz"
    // is not picked up again.
    expectMethod("M_MTRSEND", [&] { mtr->Send(h); }, 269, {{0, u32(20)}, {4, u32(5)}, {8, {0xFF, 0x00}}});
    const uint8_t binary[] = {9, 8, 7};
    // The binary form skips the hex text: it carries its length at 8 and the raw bytes from 12 on.
    expectMethod("M_MTRCOMMANDBINARY", [&] { mtr->SendBinary(h, binary, 3); }, 6156,
                 {{0, u32(46)}, {4, u32(5)}, {8, u32(3)}, {12, {9, 8, 7}}});
    mtr->SetCommandText(h, "");
    reply(M_MTREXIT, layout(8, {{0, u32(22)}}));
    expectMethod("M_MTREXIT", [&] { mtr->Exit(h); }, 269, {{0, u32(19)}, {4, u32(5)}});
    ASSERT_TRUE(callbacks().waitFor("MTRExited"));

    setZQiRdrFontLoadPath(h, "fonts");
    setZQiEndFontSetup(h, std::string(300, 'E').c_str());
    // The directory keeps 8 of the 10 characters at 522 to 529; byte 530 is its terminator, right
    // before the annotation.
    setZQiImgImageDirectory(h, "0123456789");
    const Bytes annotate = fill(200, 0xA5);
    // Byte data has no terminator: the 128 bytes kept fill 531 to 658, and the next field starts
    // at 659.
    setZQiImgAnnotate(h, annotate.data(), 200);
    setZQiImgCarSetupFilePath(h, "car.ini");
    setZQiMandatoryDevices(h, 0x0102);
    setZQiOutputXML(h, -1);
    setZQiEndRearSequenceNumberStart(h, 1000);
    setZQiImageStoragePath(h, "/store");
    setZQiOptions(h, 0x40);
    reply(M_READYTOPROCESS, layout(4, {{0, u32(5)}}));
    // Two values come from the reset state, not from the setters above: 0x70000000 at 2376 and the
    // increment of 1 at 2644.
    expectMethod("M_READYTOPROCESS", [&] { ZQGoReadyToProcess(h); }, 2648,
                 {{0, u32(3)},
                  {4, str("fonts")},
                  {262, fill(255, 'E')},
                  {522, str("01234567")},
                  {531, fill(128, 0xA5)},
                  {659, str("car.ini")},
                  {1316, u32(0x0102)},
                  {1372, u16(0xFFFF)},
                  {2376, u32(0x70000000)},
                  {2380, u32(1000)},
                  {2384, str("/store")},
                  {2640, u32(0x40)},
                  {2644, u32(1)}});
    ASSERT_TRUE(callbacks().waitFor("ReadyToProcess"));

    // Ready to process.
    setZQtImgEOFAnnotation(h, std::string(300, 'n').c_str());
    setZQtImgEOFMode(h, 3);
    setZQtImgEOFName(h, "eof");
    // The length at 4 gives the cut size, 230, not the 300 set. The text ends at byte 235, 236 is
    // its terminator and the mode follows unaligned at 237.
    expectMethod("M_IMAGEENDOFFILE", [&] { ZQImageEndOfFile(h); }, 497,
                 {{0, u32(8)}, {4, u16(230)}, {6, fill(230, 'n')}, {237, u32(3)}, {241, str("eof")}});

    setZQnextEndRearOptions(h, 0x11);
    setZQnextEndRearPosition(h, -1);
    setZQnextEndRearFontNumber(h, 2);
    setZQnextEndRearLogoNumber(h, 3);
    setZQnextEndRearLine1(h, std::string(95, 'N').c_str());
    setZQnextEndRearLine4(h, "four");
    const std::vector<Field> next = {{0, u32(0x11)}, {4, u16(0xFFFF)}, {6, u16(2)}, {8, u16(3)},
                                     {12, u16(94)},  {18, u16(4)},     {20, fill(94, 'N')},
                                     {305, str("four")}};
    // Takes the fields by value, so shifting them leaves the original list fit for its second use.
    auto at = [](size_t base, std::vector<Field> fields) {
        for (Field& f : fields) f.offset += base;
        return fields;
    };
    // Only the low 16 bits of the argument count, widened with sign: 0x18000 becomes 0x8000 and
    // then 0xFFFF8000.
    std::vector<Field> flow = {{0, u32(9)}, {4, u32(0xFFFF8000)}};
    for (const Field& f : at(8, next)) flow.push_back(f);
    expectMethod("M_STARTFLOW", [&] { ZQFlowStart(h, 0x18000); }, 408, flow);

    // A document has to be read before it can be accepted. Its id, 1 at offset 8, is expected back
    // in the process block.
    post(layout(854, {{0, u32(12)}, {8, u16(1)}}), "DocReadComplete");
    expectMethod("M_ACCEPT", [&] { ZQDocAccept(h); }, 4, {{0, u32(11)}});
    // Differs from the 5 set earlier, to show that the process block takes its sorter id from this
    // property.
    setZQpSorterId(h, 6);
    setZQpEndRearOptions(h, 0x22);
    setZQpEndRearPosition(h, 4);
    setZQpEndRearFontNumber(h, 5);
    setZQpEndRearLogoNumber(h, -6);
    setZQpEndRearLine1(h, std::string(95, 'P').c_str());
    setZQpEndRearLine3(h, "three");
    setZQpStmpOptions(h, 7);
    setZQpImgOptions(h, 8);
    setZQpAppDocDIN(h, 123456);
    setZQpImgCarDocType(h, 9);
    setZQpImgFilename(h, "img.tif");
    setZQpStkPocket(h, 2);
    const Bytes appData = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The data has room for 231 bytes from 1348, so its length stands at 1348 + 231 = 1579.
    setZQpAppDocData(h, appData.data(), 10);
    // Bytes 8-9 name the document answered: the read complete's docId.
    std::vector<Field> doc = {{0, u32(13)},         {4, u32(6)},       {642, u32(0x22)},   {646, u16(4)},
                              {648, u16(5)},        {650, u16(0xFFFA)}, {654, u16(94)},    {658, u16(5)},
                              {662, fill(94, 'P')}, {852, str("three")}, {1042, u32(7)},   {1076, u32(8)},
                              {1080, u32(123456)},  {1084, u16(9)},    {1086, str("img.tif")},
                              {1342, u16(2)},       {1348, appData},   {1579, u16(10)},    {1581, u16(4)},
                              {8, u16(1)}};
    // The values set before the flow started are still in force and are sent again with the
    // document.
    for (const Field& f : at(2585, next)) doc.push_back(f);
    expectMethod("M_PROCESSDOC", [&] { ZQDocProcess(h); }, 2985, doc);
    // Carries 5 again: the id set for the process block does not reach the other methods.
    expectMethod("M_CLEARTRACK", [&] { ZQClearTrack(h); }, 8, {{0, u32(47)}, {4, u32(5)}});
    expectMethod("M_STOPFLOW", [&] { ZQFlowStop(h); }, 4, {{0, u32(10)}});
    // No reply was registered for the stop, so the event is posted by hand; the next method
    // depends on it.
    post(layout(4, {{0, u32(10)}}), "FlowStopped");
    expectMethod("M_MAKEREADYTOFLOW", [&] { ZQMakeReadyToFlow(h); }, 4, {{0, u32(25)}});
    expectMethod("M_MAKEREADYTOFLOWTERMINATE", [&] { ZQMakeReadyToFlowTerminate(h); }, 4, {{0, u32(26)}});
    post(layout(4, {{0, u32(27)}}), "MakeReadyToFlowComplete");
    // Eight bytes long like the clear track block, but here bytes 4 to 7 are expected to be zero
    // and not the sorter id.
    expectMethod("M_IDLE", [&] { ZQGoIdle(h); }, 8, {{0, u32(4)}});
    post(layout(4, {{0, u32(6)}}), "Idle");
    expectMethod("M_POWERDOWN", [&] { ZQPowerDown(h); }, 4, {{0, u32(2)}});
}

TEST_F(RecordFixtures, ProcessDocCarriesTheDocumentDataOnlyOnce) {
    using namespace zqlink;
    PrandekHandle* h = handle_;
    reply(M_POWERUP, layout(10, {{0, u32(2)}}));
    reply(M_READYTOPROCESS, layout(4, {{0, u32(5)}}));
    ZQPowerUp(h);
    ASSERT_TRUE(callbacks().waitFor("PoweredUp"));
    ZQGoReadyToProcess(h);
    ASSERT_TRUE(callbacks().waitFor("ReadyToProcess"));
    // With none of the next-document properties set, everything after the method id is zero.
    expectMethod("M_STARTFLOW", [&] { ZQFlowStart(h, 0); }, 408, {{0, u32(9)}});
    const Bytes appData = {1, 2, 3};
    // Set once, before the loop, and not renewed for the second document.
    setZQpAppDocData(h, appData.data(), 3);
    for (int doc = 1; doc <= 2; ++doc) {
        post(layout(854, {{0, u32(12)}}), "DocReadComplete");
        expectMethod("M_ACCEPT", [&] { ZQDocAccept(h); }, 4, {{0, u32(11)}});
        // The second block still contains the three bytes at 1348; only the length at 1579 drops
        // to 0. The length therefore decides whether there is data, not the bytes.
        expectMethod("M_PROCESSDOC", [&] { ZQDocProcess(h); }, 2985,
                     {{0, u32(13)}, {1348, appData}, {1579, u16(doc == 1 ? 3 : 0)}, {1581, u16(4)}});
    }
}

TEST_F(RecordFixtures, EventRecords) {
    PrandekHandle* h = handle_;
    // 1100 bytes exceed the 1023 characters a text property holds, so no getter cuts its text. The
    // buffer starts zeroed because the getter's result is ignored.
    auto text = [h](int32_t (*getter)(PrandekHandle*, char*, int32_t)) {
        char buffer[1100] = {};
        getter(h, buffer, sizeof buffer);
        return std::string(buffer);
    };

    post(layout(10, {{0, u32(2)}, {4, u16(0xFFFF)}, {6, u32(0x1000)}}), "PoweredUp");
    // The pocket count is a signed 16-bit value, so FF FF reads as -1; this is a value and not the
    // no-device answer.
    EXPECT_EQ(getZQcfgNumPockets(h), -1);
    EXPECT_EQ(getZQcfgDevicesFitted(h), 0x1000);

    post(layout(854, {{0, u32(12)},
                      {4, u32(3)},
                      {8, u16(0x9000)},
                      {10, u16(500)},
                      {12, fill(96, 'a')},  // unterminated: 95 characters reach the property
                      {108, u16(1)},
                      {110, str("two")},
                      {206, u16(2)},
                      {208, str("three")},
                      {304, u16(3)},
                      {306, u32(0x12345678)},
                      {338, {0xD0}},
                      {849, {0xD1}},
                      {850, u32(99)}}),
         "DocReadComplete");
    EXPECT_EQ(getZQrSorterId(h), 3);
    // The document id is unsigned: 0x9000 stays 36864 instead of turning negative.
    EXPECT_EQ(getZQrRdrDocId(h), 0x9000);
    EXPECT_EQ(getZQrRdrDocLength(h), 500);
    // The field fills bytes 12 to 107 without a zero, so the reader must stop at its end. All 96
    // characters are expected back, and nothing from the count at 108.
    EXPECT_EQ(text(getZQrRdr1CodeLine), std::string(96, 'a'));
    EXPECT_EQ(text(getZQrRdr2CodeLine), "two");
    EXPECT_EQ(text(getZQrRdr3CodeLine), "three");
    EXPECT_EQ(getZQrRdr1CantReadCount(h), 1);
    EXPECT_EQ(getZQrRdr3CantReadCount(h), 3);
    EXPECT_EQ(getZQrRdrDocStatus(h), 0x12345678);
    EXPECT_EQ(getZQrEndRearSequenceNumber(h), 99);
    uint8_t adcs[512];
    int32_t length = 0;
    // The data runs from 338 to 849, which is 512 bytes. Only the first and last are marked, which
    // is enough to catch a wrong start or end.
    getZQrDoubleDocAdcs(h, adcs, 512, &length);
    EXPECT_EQ(length, 512);
    EXPECT_EQ(adcs[0], 0xD0);
    EXPECT_EQ(adcs[511], 0xD1);

    post(layout(1259, {{0, u32(13)},
                       {4, u32(4)},
                       {10, u32(0xFFFFFFFE)},
                       {14, u32(777)},
                       {18, u16(0xFFFF)},  // a negative length gives no data
                       {20, {0x55}},
                       {251, u16(3)},
                       {1255, u32(42)}}),
         "DocComplete");
    EXPECT_EQ(getZQcSorterId(h), 4);
    // 0xFFFFFFFE read as signed 32 bits is -2.
    EXPECT_EQ(getZQcDocCompleteDevInfo(h), -2);
    EXPECT_EQ(getZQcAppDocDIN(h), 777);
    EXPECT_EQ(getZQcStkPocket(h), 3);
    EXPECT_EQ(getZQcEndRearSequenceNumber(h), 42);
    uint8_t data[231];
    getZQcAppDocData(h, data, 231, &length);
    // The length 0xFFFF reads as -1 and becomes 0 despite the 0x55 in the data. The variable still
    // held 512 from the earlier call, so the getter must have written the 0.
    EXPECT_EQ(length, 0);

    post(layout(21, {{0, u32(14)}, {4, u32(1)}, {8, u32(2)}, {12, u32(3)}, {16, {0xDE, 0xAD, 0xBE, 0xEF, 0x01}}}),
         "ExceptionInProgress");
    // The five raw bytes come out as ten lower-case hex digits, with no separators.
    EXPECT_EQ(text(getZQepExceptionCode), "deadbeef01");
    EXPECT_EQ(getZQepExceptionType(h), 2);
    EXPECT_EQ(getZQepExceptionDevice(h), 3);
    post(layout(12, {{0, u32(15)}, {4, u32(8)}}), "ExceptionComplete");
    EXPECT_EQ(getZQecSorterId(h), 8);

    post(layout(58, {{0, u32(16)}, {4, u16(257)}, {6, fill(50, 'w')}}), "Warning");
    // 257 needs both bytes; a reader that took only the low one would give 1.
    EXPECT_EQ(getZQwAlert(h), 257);
    EXPECT_EQ(text(getZQwAlertEnglishText), std::string(50, 'w'));

    // Serial numbers are 28 bytes apart, so the second starts at 36. The pocket count and devices
    // at the end replace those from the power-up event.
    post(layout(154, {{0, u32(30)}, {4, u32(1)}, {8, str("first")}, {36, str("second")}, {148, u16(4)},
                      {150, u32(0x20000)}}),
         "Connected");
    EXPECT_EQ(getZQtSorterId(h), 1);
    EXPECT_EQ(text(getZQtSerialNumber0), "first");
    EXPECT_EQ(getZQcfgNumPockets(h), 4);
    EXPECT_EQ(getZQcfgDevicesFitted(h), 0x20000);
    // The same layout without the last six bytes, so it brings no pocket count or devices.
    post(layout(148, {{0, u32(31)}, {4, u32(2)}, {8, str("gone")}}), "Disconnected");
    EXPECT_EQ(getZQtSorterId(h), 2);
    EXPECT_EQ(text(getZQtSerialNumber0), "gone");

    post(layout(4064, {{0, u32(47)}, {8, u32(11)}, {12, u32(3)}, {16, {1, 2, 3, 4}}}), "NVMReadComplete");
    EXPECT_EQ(getZQnvmReadEventBlockIndex(h), 11);
    uint8_t block[8] = {};
    EXPECT_EQ(getZQnvmReadEventData(h, block, 8, &length), 0);
    // The record's own length, 3, limits the data, although a fourth byte is present and the
    // buffer has room for eight.
    EXPECT_EQ(length, 3);
    EXPECT_EQ(block[2], 3);

    post(layout(114, {{0, u32(28)}, {4, u32(6)}, {8, u16(0xFFFF)}, {10, u32(1)}, {14, u32(100)}}),
         "DocImageComplete");
    EXPECT_EQ(getZQimgSorterId(h), 6);
    // Unsigned again: FF FF is 65535 and not -1.
    EXPECT_EQ(getZQimgDocId(h), 0xFFFF);
    EXPECT_EQ(getZQimg1FrontPtr(h), nullptr);  // no ring mapped
    // The event carries nonzero values at 10 and 14, yet without a ring both the pointer and the
    // size read as unset.
    EXPECT_EQ(getZQimg1FrontSize(h), 0);
}

}  // namespace
