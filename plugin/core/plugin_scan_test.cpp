// A scan through the plug-in end to end: the host stand-in drives the
// plug-in, which drives Prandek and the USB manager over the simulated
// scanner.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>

#include "plugin/core/plugin_fixture.h"
#include "plugin/core/plugin_main.h"
#include "sim/documents/document.h"

namespace {

using namespace plugintest;
using Plugin = KalvueToPluginScannerInterface;
namespace docs = sim::documents;

// Asks for image 1 of each side and nothing else. The tests that use it expect two
// NewImageAvailable calls per item, one for the front and one for the rear.
const std::string kGenericImages =
    "<GenericOptions><OptionalDevices><NeedImaging>True</NeedImaging><NeedFrontImage1>True</NeedFrontImage1>"
    "<NeedRearImage1>True</NeedRearImage1></OptionalDevices></GenericOptions>";
const std::string kUnique = "<UniqueOptions></UniqueOptions>";


// Each test follows the same order: empty hopper, ready(), load the cheques, clear the recorder,
// StartFeeding, wait for the closing event, then read what host_ recorded. The helpers below pick
// lists out of that recording and change nothing in it.
class PluginScan : public PluginFixture {
protected:
    // Start-up, options and the wait for the device to be idle and ready.
    void ready(const std::string& generic, const std::string& unique) {
        fitImageModule();
        // A failed ASSERT leaves only the function it stands in. That is why startUp() is wrapped
        // here and why tests wrap ready() in the same macro; without it a test would go on with a
        // device that never started.
        ASSERT_NO_FATAL_FAILURE(startUp());
        std::string configuration;
        // The result of call() may be empty as well as false; value_or(false) makes both count as
        // a failure.
        ASSERT_TRUE(host_->call([&](Plugin* p) { return p->GetDeviceConfiguration("d", configuration); }).value_or(false));
        ASSERT_TRUE(host_->call([](Plugin* p) { return p->PrepareToChangeOptions("d"); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("ReadyToChangeOptions"));
        // The options are sent only after ReadyToChangeOptions has arrived. A true result does not
        // end the change: the wait for DeviceIdle below does, and tests load and feed documents
        // after that.
        ASSERT_TRUE(host_->call([&](Plugin* p) { return p->EnableOptions("d", generic, unique); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("DeviceIdle")) << texts(8);
    }

    // The second argument of makeDocument runs from 1 to n, so cheques(3) passes 1, 2 and 3 and no
    // two cheques of a batch share it. Zero gives an empty batch. A test that wants a fault sets
    // it on the returned vector, as the jam test does.
    static std::vector<sim::HopperDocument> cheques(size_t n) {
        std::vector<sim::HopperDocument> out;
        for (size_t i = 0; i < n; ++i) {
            docs::DocumentSpec document = docs::makeDocument(docs::DocumentKind::PersonalCheque, static_cast<uint32_t>(i + 1));
            out.push_back({document, {}});
        }
        return out;
    }

    // The operations of the item flow, in order, with the item number each
    // concerns.
    std::vector<std::pair<std::string, int32_t>> itemRoad() const {
        // Entries keep the order of the recording, across items, and operations not named below
        // are left out. CreateNewItem and GetItemNumber carry the item number as their first
        // numeric argument, the other three carry it inside their XML.
        std::vector<std::pair<std::string, int32_t>> road;
        for (const auto& c : host_->recorder().calls()) {
            if (c.operation == "CreateNewItem") road.emplace_back(c.operation, static_cast<int32_t>(c.numbers[0]));
            if (c.operation == "GetItemNumber") road.emplace_back(c.operation, static_cast<int32_t>(c.numbers[0]));
            if (c.operation == "UpstreamDataAvailable" || c.operation == "NewImageAvailable" ||
                c.operation == "ItemFinished")
                road.emplace_back(c.operation, simhost::itemNumberOf(c.xml));
        }
        return road;
    }

    // Names stay in order of arrival and repeats are kept, so tests can count how often an event
    // came.
    std::vector<std::string> passThroughEvents() const {
        std::vector<std::string> names;
        for (const auto& c : host_->recorder().calls())
            if (c.operation == "PassThroughEvent") names.push_back(elementOf(c.xml, "EventName"));
        return names;
    }
};

// Five cheques are loaded but the first StartFeeding asks for three, so two stay in the hopper for
// the second run further down.
TEST_F(PluginScan, ThreeOfFiveChequesReachTheHostItemByItem) {
    sim::SimulatedScanner::instance().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready(kGenericImages, kUnique));
    sim::SimulatedScanner::instance().loadHopper(cheques(5));
    // The offset keeps the host's numbers apart from the running ones: the log check below expects
    // item 2 under 1002, while the calls in itemRoad() are still expected under 1 to 3.
    host_->recorder().setItemNumberOffset(1000);
    // Odd items are sent to pocket 2 and even ones to pocket 1, so neighbouring items never share
    // a pocket and a mixed-up answer shows in FinalPhysicalPocket. The offset of 1000 is even and
    // would not change the result.
    host_->setScript({.instructions = [](int32_t item) {
        return "<ItemProcessInstructions><ItemNumber>" + std::to_string(item) +
               "</ItemNumber><TargetLogicalPocket>" + std::to_string(item % 2 + 1) +
               "</TargetLogicalPocket></ItemProcessInstructions>";
    }});
    // Drops what start-up recorded, so the lists, counts and positions below cover this feeding
    // alone.
    host_->recorder().clear();
    ASSERT_TRUE(host_->call([](Plugin* p) { return p->StartFeeding("d", 0, 3); }).value_or(false));
    ASSERT_TRUE(host_->waitFor("FeedingStopped")) << texts(8) << texts(7);
    ASSERT_TRUE(host_->waitFor("DeviceIdle")) << texts(8);
    EXPECT_EQ(numbersOf("FeedingStopped"), (std::vector<int64_t>{0, 0}));

    const auto road = itemRoad();
    // Comparing item by item lets calls for different items interleave, but not calls for one item
    // come out of order, go missing or repeat. The two NewImageAvailable entries are the front and
    // rear images asked for in kGenericImages.
    for (int32_t item = 1; item <= 3; ++item) {
        std::vector<std::string> own;
        for (const auto& [operation, number] : road)
            if (number == item) own.push_back(operation);
        EXPECT_EQ(own, (std::vector<std::string>{"CreateNewItem", "GetItemNumber", "UpstreamDataAvailable",
                                                 "NewImageAvailable", "NewImageAvailable", "ItemFinished"}))
            << item << "\n" << texts(8) << texts(7);
    }
    std::vector<std::string> finished;
    for (const auto& c : host_->recorder().calls())
        if (c.operation == "ItemFinished") finished.push_back(c.xml);
    ASSERT_EQ(finished.size(), 3u) << texts(7);
    // The position stands in for the item number, so this also requires items to finish in the
    // order they were fed. For i = 0 the expected pocket is (0 + 1) % 2 + 1 = 2, for i = 1 it is
    // 1, for i = 2 it is 2 again.
    for (size_t i = 0; i < finished.size(); ++i) {
        SCOPED_TRACE(finished[i]);
        EXPECT_EQ(elementOf(finished[i], "ItemState"), "KalvueItemInPocket");
        EXPECT_EQ(elementOf(finished[i], "ItemState#"), "2");
        EXPECT_EQ(elementOf(finished[i], "FinalPhysicalPocket"), std::to_string((i + 1) % 2 + 1));
    }
    // FeedingStopped comes after the last item, DeviceIdle after it.
    const auto calls = host_->recorder().calls();
    // Each index is overwritten on every match and ends at the last occurrence. If FeedingStopped
    // or DeviceIdle never came, its index stays 0 and the comparison that needs it to be larger
    // fails.
    size_t lastFinished = 0, stopped = 0, idle = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].operation == "ItemFinished") lastFinished = i;
        if (calls[i].operation == "FeedingStopped") stopped = i;
        if (calls[i].operation == "DeviceIdle") idle = i;
    }
    EXPECT_LT(lastFinished, stopped);
    EXPECT_LT(stopped, idle);
    // The host's number is the one the library completed the document under.
    EXPECT_TRUE(logged(8, "Finishing Item - Driver: Id 2 DIN: 1002")) << texts(8);
    // Each document's events reach the host as pass-through events (the
    // images come in two events, front first).
    auto events = passThroughEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "DocReadComplete"), 3);
    EXPECT_GE(std::count(events.begin(), events.end(), "DocImageComplete"), 3);
    EXPECT_EQ(std::count(events.begin(), events.end(), "DocComplete"), 3);

    // Without DocComplete pass-through events, the last two cheques.
    host_->call([](Plugin* p) {
        // The lambda returns true whatever the message did, only to give call() a value. Whether
        // the message worked shows in the DocComplete count of the next run.
        p->ReceivePassThroughMessage("d", "<PassThroughCall><Method>DisableDocCompletePassthrough</Method>"
                                          "<NumberOfArgs>0</NumberOfArgs></PassThroughCall>");
        return true;
    });
    host_->recorder().clear();
    ASSERT_TRUE(host_->call([](Plugin* p) { return p->StartFeeding("d", 0, 2); }).value_or(false));
    ASSERT_TRUE(host_->waitFor("FeedingStopped")) << texts(8) << texts(7);
    // Items still finish as before: the message silences the DocComplete pass-through event, not
    // the completion of the item.
    EXPECT_EQ(host_->count("ItemFinished"), 2u);
    events = passThroughEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "DocReadComplete"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "DocComplete"), 0);
    EXPECT_TRUE(shutdown());
}


// What the host's image libraries make of an image: width, height and bits
// per sample, or zeros.
struct ReadImage {
    // Zeros mean that the image could not be read. Only readTiff() sets compression, and only
    // readPng() and readJpeg() fill pixels. In readJpeg() bits covers all components of a pixel,
    // not one sample.
    uint32_t width = 0, height = 0, bits = 0, compression = 0;
    std::vector<uint8_t> pixels;
};

// TIFFOpen() needs a path, so the bytes go through the scratch file, replacing whatever it held.
// An image that cannot be opened, or has a strip that does not decode, comes back as zeros.
ReadImage readTiff(const std::vector<uint8_t>& bytes, const fs::path& scratch) {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before TIFFOpen() reads it; a named stream would have to be closed first.
    std::ofstream(scratch, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    ReadImage out;
    // Both handlers are global to libtiff, so its messages stay off for the rest of the process.
    // Failures are seen through return values instead.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(scratch.c_str(), "r");
    if (!tiff) return out;
    // TIFFGetField() takes untyped pointers and writes 16 bits for these two tags but 32 bits for
    // width and height. The locals must therefore have exactly this type and are widened into the
    // result afterwards.
    uint16_t bits = 0, compression = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &out.height);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    out.bits = bits;
    out.compression = compression;
    // Every strip decodes.
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tiff)));
    // A failed strip resets the whole result, but the loop runs on so that TIFFClose() is still
    // reached.
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tiff); ++s)
        if (TIFFReadEncodedStrip(tiff, s, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) out = {};
    TIFFClose(tiff);
    return out;
}

// Uses libpng's simplified reader, which converts any PNG to the requested format. A bitonal file
// therefore arrives as one byte per pixel, 0 or 255, and bits is set to 8 for the output, whatever
// depth the file has.
ReadImage readPng(const std::vector<uint8_t>& bytes) {
    ReadImage out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
    image.format = PNG_FORMAT_GRAY;
    // PNG_IMAGE_SIZE depends on the format as well as the dimensions, so the format has to be set
    // before the buffer is sized.
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return {};
    out.width = image.width;
    out.height = image.height;
    out.bits = 8;
    return out;
}

// The same two images as in kGenericImages, plus the pocket decision setting. The %s is no printf
// format: withUpstream() replaces it, and the text must not reach the plug-in with the mark still
// in it.
const std::string kGenericThreeImages =
    "<GenericOptions><OptionalDevices><NeedImaging>True</NeedImaging><NeedFrontImage1>True</NeedFrontImage1>"
    "<NeedRearImage1>True</NeedRearImage1></OptionalDevices>"
    "<Imaging><ImagesNeededToMakePocketDecision>%s</ImagesNeededToMakePocketDecision></Imaging></GenericOptions>";
// Front bitonal with its header rebuilt, rear bitonal converted to PNG by the
// plug-in.
const std::string kUniqueThreeImages =
    "<UniqueOptions><Image.GENERAL><RebuildFrontBitonalTiffHeader>true</RebuildFrontBitonalTiffHeader>"
    "</Image.GENERAL><Image.Override><front1.compression>2</front1.compression>"
    "<rear1.compression>21</rear1.compression></Image.Override>"
    "<Trivo__INI><IMAGE.OIMFRONTIMG1.COMPRESSIONTYPE>2</IMAGE.OIMFRONTIMG1.COMPRESSIONTYPE>"
    "<IMAGE.OIMREARIMG1.COMPRESSIONTYPE>2</IMAGE.OIMREARIMG1.COMPRESSIONTYPE></Trivo__INI></UniqueOptions>";

// Works on a copy, so the constant can be filled in again with the other value. If the mark were
// removed from the constant, find() would return npos and replace() would throw.
std::string withUpstream(bool upstream) {
    std::string generic = kGenericThreeImages;
    generic.replace(generic.find("%s"), 2, upstream ? "true" : "false");
    return generic;
}

// One option set asks for two different results: a Group 4 TIFF for the front and a PNG for the
// rear. Each is decoded with its own library, so a correct label on wrong bytes does not pass.
TEST_F(PluginScan, ImagesReachTheHostInTheFormatsAsked) {
    sim::SimulatedScanner::instance().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready(withUpstream(false), kUniqueThreeImages));
    sim::SimulatedScanner::instance().loadHopper(cheques(1));
    host_->recorder().clear();
    ASSERT_TRUE(host_->call([](Plugin* p) { return p->StartFeeding("d", 0, 1); }).value_or(false));
    ASSERT_TRUE(host_->waitFor("FeedingStopped")) << texts(8) << texts(7);

    // Keyed by side and colour type, such as FrontBitonal. A repeated image overwrites the earlier
    // one, so the size of 2 below counts distinct kinds, not calls.
    std::map<std::string, simhost::HostCall> images;
    for (const auto& c : host_->recorder().calls())
        if (c.operation == "NewImageAvailable")
            images[elementOf(c.xml, "Side") + elementOf(c.xml, "ColorType")] = c;
    ASSERT_EQ(images.size(), 2u) << texts(8);
    const simhost::HostCall& bitonal = images["FrontBitonal"];
    EXPECT_EQ(elementOf(bitonal.xml, "ItemNumber"), "1");
    EXPECT_EQ(elementOf(bitonal.xml, "Side#"), "0");
    EXPECT_EQ(elementOf(bitonal.xml, "ColorType#"), "0");
    const ReadImage g4 = readTiff(bitonal.image, root_ / "front.tif");
    // An unreadable TIFF gives zeros, so these checks also prove that the file opened and every
    // strip decoded.
    EXPECT_EQ(g4.compression, static_cast<uint32_t>(COMPRESSION_CCITTFAX4));
    EXPECT_EQ(g4.bits, 1u);
    EXPECT_GT(g4.width, 100u);
    EXPECT_GT(g4.height, 50u);

    const simhost::HostCall& rear = images["RearBitonal"];
    EXPECT_EQ(elementOf(rear.xml, "Side"), "Rear");
    EXPECT_EQ(elementOf(rear.xml, "Side#"), "1");
    const ReadImage png = readPng(rear.image);
    // The size checks matter for the pixel check too: an unreadable PNG has no pixels, and
    // counting grey values among none would give 0 and pass.
    EXPECT_GT(png.width, 100u);
    EXPECT_GT(png.height, 50u);
    // Only black and white survive the conversion of a bitonal image.
    EXPECT_EQ(std::count_if(png.pixels.begin(), png.pixels.end(), [](uint8_t v) { return v != 0 && v != 255; }), 0);
    EXPECT_TRUE(shutdown());
}

// Differs from the previous test only in withUpstream(true). The front image may be sent once
// only, while the rear one may be sent again with a later image event.
TEST_F(PluginScan, WithUpstreamCaptureTheFrontImagesGoOnceTheRearOnesEachTime) {
    sim::SimulatedScanner::instance().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready(withUpstream(true), kUniqueThreeImages));
    sim::SimulatedScanner::instance().loadHopper(cheques(1));
    host_->recorder().clear();
    ASSERT_TRUE(host_->call([](Plugin* p) { return p->StartFeeding("d", 0, 1); }).value_or(false));
    ASSERT_TRUE(host_->waitFor("FeedingStopped")) << texts(8) << texts(7);
    std::map<std::string, int> seen;
    for (const auto& c : host_->recorder().calls())
        if (c.operation == "NewImageAvailable") ++seen[elementOf(c.xml, "Side") + elementOf(c.xml, "ColorType")];
    // A kind that never came is created here with a count of 0, so a missing image fails both
    // checks.
    EXPECT_EQ(seen["FrontBitonal"], 1);
    EXPECT_GE(seen["RearBitonal"], 1);
    EXPECT_TRUE(logged(8, "m_CapturingUpstreamImages == true, wait until OnTrivoDocImageComplete() event to complete item"));
    // The first image event has no rear images yet.
    EXPECT_TRUE(logged(8, "returning early --- ImageType - 21, Size - 0, Address - 0")) << texts(8);
    EXPECT_TRUE(shutdown());
}

// What libjpeg makes of a bare JPEG stream: size, components and density.
ReadImage readJpeg(const std::vector<uint8_t>& bytes, int* density) {
    // libjpeg reports fatal errors through a callback that must not return, so they jump back to
    // the setjmp() below and the result is all zeros. The density is written once the header is
    // read, so it may be set even when decoding fails later.
    struct Errors {
        // Must stay the first member: libjpeg hands back a pointer to pub, and error_exit casts it
        // to Errors to find the jump buffer.
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    } errors{};
    jpeg_decompress_struct d{};
    d.err = jpeg_std_error(&errors.pub);
    // The default handler would end the whole test process on a damaged image.
    errors.pub.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1); };
    errors.pub.output_message = [](j_common_ptr) {};
    // Set before the first library call that can fail. As d starts zeroed, destroying it is valid
    // even if the jump comes before it is fully created.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    // libjpeg reads straight from this buffer, so bytes must stay alive and unchanged until
    // decompression ends.
    jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d, TRUE);
    *density = d.X_density;
    // The output size and component count are settled only by this call, so the buffer is sized
    // after it.
    jpeg_start_decompress(&d);
    ReadImage out;
    out.width = d.output_width;
    out.height = d.output_height;
    out.bits = 8 * static_cast<uint32_t>(d.output_components);
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * static_cast<size_t>(d.output_components));
    // jpeg_read_scanlines() advances output_scanline, which ends the loop and places the next row.
    // For a grey image 600 pixels wide, row 2 starts at byte 1200.
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.pixels.data() + static_cast<size_t>(d.output_scanline) * out.width * d.output_components;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// Runs the same cheque twice, from start-up to shutdown, with the strip flags on and then off for
// both sides. Image 2 is the greyscale one, as the expected keys show.
TEST_F(PluginScan, GreyJpegsComeStrippedToBareStreamsOrInTheirTiff) {
    const std::string generic =
        "<GenericOptions><OptionalDevices><NeedImaging>True</NeedImaging><NeedFrontImage2>True</NeedFrontImage2>"
        "<NeedRearImage2>True</NeedRearImage2></OptionalDevices></GenericOptions>";
    for (const bool strip : {true, false}) {
        SCOPED_TRACE(strip ? "stripped" : "in its TIFF");
        const std::string flag = strip ? "true" : "false";
        const std::string unique = "<UniqueOptions><Image.GENERAL><StripFrontGrayScaleTiffHeader>" + flag +
                                   "</StripFrontGrayScaleTiffHeader><StripRearGrayScaleTiffHeader>" + flag +
                                   "</StripRearGrayScaleTiffHeader></Image.GENERAL></UniqueOptions>";
        sim::SimulatedScanner::instance().loadHopper({});
        ASSERT_NO_FATAL_FAILURE(ready(generic, unique));
        sim::SimulatedScanner::instance().loadHopper(cheques(1));
        host_->recorder().clear();
        ASSERT_TRUE(host_->call([](Plugin* p) { return p->StartFeeding("d", 0, 1); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("FeedingStopped")) << texts(8) << texts(7);
        std::map<std::string, std::vector<uint8_t>> images;
        for (const auto& c : host_->recorder().calls())
            if (c.operation == "NewImageAvailable") images[elementOf(c.xml, "Side") + elementOf(c.xml, "ColorType")] = c.image;
        ASSERT_EQ(images.size(), 2u) << texts(8);
        for (const char* side : {"FrontGrayscale", "RearGrayscale"}) {
            SCOPED_TRACE(side);
            const std::vector<uint8_t>& bytes = images[side];
            // Rules out empty or token images before the bytes are compared or decoded.
            ASSERT_GT(bytes.size(), 512u);
            // Four bytes are compared, so the literal's terminating zero counts: I, I, 0x2A, 0x00
            // is the start of a little-endian TIFF.
            if (!strip) {
                // The scanner's TIFF around the stream.
                EXPECT_EQ(std::memcmp(bytes.data(), "II*", 4), 0);
                continue;
            }
            int density = 0;
            const ReadImage grey = readJpeg(bytes, &density);
            // One component of 8 bits; a colour JPEG would give 24 and a failed decode 0.
            EXPECT_EQ(grey.bits, 8u);
            EXPECT_EQ(density, 100);
            // A cheque at 100 dpi.
            EXPECT_GT(grey.width, 500u);
            EXPECT_GT(grey.height, 200u);
            // Paper and print both appear.
            const auto [dark, light] = std::minmax_element(grey.pixels.begin(), grey.pixels.end());
            // One pixel below 80 and one above 200 are enough, which a blank or evenly grey image
            // cannot supply.
            EXPECT_LT(*dark, 80);
            EXPECT_GT(*light, 200);
        }
        EXPECT_TRUE(shutdown());
        // Releases the host so that the second pass starts with none left over from the first.
        host_.reset();
    }
}

// The track goes away while the device is idle, so the exception has to come without any feeding.
TEST_F(PluginScan, ADetachedScannerIsATransportException) {
    sim::SimulatedScanner::instance().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready(kGenericImages, kUnique));
    // With handling switched off in the script, the device is still expected in
    // DeviceState_HandlingException when the test asks at the end.
    host_->setScript({.handleExceptions = false});
    host_->recorder().clear();
    sim::SimulatedScanner::instance().detach(sim::ScannerFunction::TrackController);
    ASSERT_TRUE(host_->waitFor("TransportException")) << texts(8);
    std::string report;
    for (const auto& c : host_->recorder().calls())
        if (c.operation == "TransportException") report = c.xml;
    // Names ending in # are the numeric partners of the text fields. Values are compared as they
    // stand in the XML, which is why the apostrophe appears in its escaped form.
    const std::pair<const char*, const char*> expected[] = {
        {"Severity", "9"},
        {"Type", "TransportExceptionTransportOffLine"},
        {"Type#", "5"},
        {"Device", "TransportExceptionDeviceTransport"},
        {"Device#", "1"},
        {"Description", "Track detached"},
        {"Instructions", "The scanner&apos;s track was disconnected. Reconnect the scanner and restart the application."},
        {"Name", "Track detached"},
        {"Number", "0001600002"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(elementOf(report, name), value) << name << "\n" << report;
    EXPECT_TRUE(logged(8, "Fendrix reported: USB error")) << texts(8);
    // An empty result from call() is unequal to any state, so a call that gave no answer fails
    // here too.
    EXPECT_EQ(host_->call([](Plugin* p) { return p->GetDeviceState("d"); }), DeviceState_HandlingException);
    EXPECT_TRUE(shutdown());
}

// A jam under the front camera on the second of four cheques: the host hears
// a transport exception of the jam kind, the operator clears the track, and
// every item the host was given is finished exactly once.
TEST_F(PluginScan, AJamIsATransportExceptionAndEveryItemIsAccountedFor) {
    sim::SimulatedScanner::instance().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready(kGenericImages, kUnique));
    auto batch = cheques(4);
    // Index 1 is the second cheque, so exactly one cheque runs ahead of the jam and can reach a
    // pocket.
    batch[1].faults.jam = sim::JamFault{0x0010, 1};
    sim::SimulatedScanner::instance().loadHopper(batch);
    host_->recorder().clear();
    // The count is 0 here, yet items are expected, so 0 does not mean that nothing is fed.
    ASSERT_TRUE(host_->call([](Plugin* p) { return p->StartFeeding("d", 0, 0); }).value_or(false));
    ASSERT_TRUE(host_->waitFor("TransportException")) << texts(8) << texts(7);
    // The track is cleared only after the exception has been reported. The end of handling and
    // then the end of feeding are awaited before the recording is read, so late ItemFinished calls
    // are included.
    sim::SimulatedScanner::instance().clearTrack();
    ASSERT_TRUE(host_->waitFor("ExceptionHandlingFinished")) << texts(8);
    ASSERT_TRUE(host_->waitFor("FeedingStopped")) << texts(8) << texts(7);

    std::string report;
    std::vector<int32_t> created;
    // Keeps a list of states per item, so an item finished twice shows up as two entries instead
    // of one overwriting the other.
    std::map<int32_t, std::vector<std::string>> finished;
    for (const auto& c : host_->recorder().calls()) {
        if (c.operation == "TransportException") report = c.xml;
        if (c.operation == "CreateNewItem") created.push_back(static_cast<int32_t>(c.numbers[0]));
        if (c.operation == "ItemFinished") finished[simhost::itemNumberOf(c.xml)].push_back(elementOf(c.xml, "ItemState"));
    }
    // The front imager's jam, from the image camera controller.
    const std::pair<const char*, const char*> expected[] = {
        {"Type", "TransportExceptionJam"},
        {"Type#", "1"},
        {"Device", "TransportExceptionDeviceImageCameraController"},
        {"Number", "0000800353"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(elementOf(report, name), value) << name << "\n" << report;
    // Every item the host was given is finished once: the first cheque in its
    // pocket, the jammed one and any fed behind it (a slow host may feed one
    // more before the jam shows) deleted; only the first reached a pocket. On
    // a slow host the jam may also come before the jammed cheque's code line
    // reached the host, which then never hears of it.
    ASSERT_GE(created.size(), 1u) << texts(8);
    // Compared before the loop below, whose lookups would add an empty entry for an unfinished
    // item. A finished item that was never created makes the sizes differ.
    EXPECT_EQ(finished.size(), created.size()) << texts(8);
    // created is in feeding order, so index 0 is the cheque ahead of the jam. With items 1, 2 and
    // 3 created, 1 must be in its pocket and 2 and 3 deleted, each with a single state.
    for (size_t i = 0; i < created.size(); ++i)
        EXPECT_EQ(finished[created[i]], std::vector<std::string>{i == 0 ? "KalvueItemInPocket" : "KalvueItemDeleted"})
            << "item " << created[i];
    EXPECT_EQ(sim::SimulatedScanner::instance().pockets().size(), 1u);
    EXPECT_TRUE(shutdown());
}

}  // namespace
