/*
 * Checks the TIFF reader against files laid down byte by byte in memory. TiffBuilder writes the
 * header, directories and raw values in either byte order; a test hands the bytes to CTIFF60,
 * whose constructor does the parsing, and compares the public fields. The first test goes another
 * way: it lets CDocImage build and wrap a rendition and reads that back, so writer and reader are
 * held to one layout. The rest cover byte order, the limits on entries and chained directories,
 * lists, texts, the nested directory and random files. The byte buffer has to outlive the reader
 * made from it.
 */
#include "managers/imaging/tiff_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "managers/imaging/doc_image.h"

namespace kvmgr {
namespace {

// Lays down a TIFF in either byte order.
class TiffBuilder {
public:
    // The offset of the first directory stays zero here, so a test calls first() as well as
    // directory() to get a readable file.
    explicit TiffBuilder(bool little, std::size_t size = 1024) : little_(little), bytes_(size, 0) {
        bytes_[0] = bytes_[1] = little ? 'I' : 'M';
        put16(2, 42);
    }
    void put16(std::size_t at, uint16_t v) {
        bytes_[at] = static_cast<uint8_t>(little_ ? v : v >> 8);
        bytes_[at + 1] = static_cast<uint8_t>(little_ ? v >> 8 : v);
    }
    void put32(std::size_t at, uint32_t v) {
        // Shifts run 0, 8, 16, 24 for little-endian and 24, 16, 8, 0 for big-endian, so 0x01020304
        // is stored as 04 03 02 01 or 01 02 03 04.
        for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(v >> (little_ ? 8 * i : 24 - 8 * i));
    }
    // A directory at `at` with the given entries (tag, type, count, field) and next offset.
    void directory(uint32_t at, const std::vector<TiffDirectoryEntry>& entries, uint32_t next = 0) {
        put16(at, static_cast<uint16_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Two bytes of entry count come first, then 12 bytes an entry: with the directory at
            // 8, entry 1 starts at 8 + 2 + 12 = 22.
            const std::size_t e = at + 2 + 12 * i;
            put16(e, entries[i].tag);
            put16(e + 2, entries[i].type);
            put32(e + 4, entries[i].count);
            // A short sits at the start of the four-byte field. In a big-endian file 640 must be
            // stored as 02 80 00 00; put32 would give 00 00 02 80 and the reader would take the
            // first short as 0. With a count of 2 only the first short is written.
            if (entries[i].type == 3 && entries[i].count <= 2)
                put16(e + 8, static_cast<uint16_t>(entries[i].field));
            else
                put32(e + 8, entries[i].field);
        }
        // The link to the next directory directly follows the last entry; zero ends the chain.
        put32(at + 2 + 12 * entries.size(), next);
    }
    void first(uint32_t offset) { put32(4, offset); }
    // Handed out for writing, so that tests can place texts and random bytes that the put methods
    // do not cover.
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    bool little_;
    std::vector<uint8_t> bytes_;
};

// Round trip through the writer for each kind of rendition. The coded stream is all zeros, so it
// holds no JPEG markers and only the header fields are under test.
TEST(TiffReader, RenditionsOfEachKindParse) {
    for (uint16_t kind : {kTiffGroup4, kTiffGreyJpeg, kTiffColourJpeg}) {
        SCOPED_TRACE(kind);
        bool ok = false;
        CDocImage image(true, true, 200, 256, 64, 1.0, false, 0, &ok);
        ASSERT_TRUE(ok);
        image.BuildTiffHeader(kind, 200);
        // The coded size must be set before WrapTiff, which copies it into the width, length and
        // rows-per-strip fields.
        image.codedWidth = 1700;
        image.codedHeight = 800;
        const std::vector<uint8_t> stream(5000, 0);
        image.WrapTiff(5000, kind == kTiffGroup4 ? kTiffCodecGroup4 : kTiffCodecJpeg, 200, stream.data());
        // The file is the 512-byte header area followed by the stream, which is why the strip
        // offset is expected to be 512.
        std::vector<uint8_t> file(image.tiffHeaderArea(), image.tiffHeaderArea() + 512);
        file.insert(file.end(), stream.begin(), stream.end());
        const CTIFF60 tiff(file.data(), static_cast<int32_t>(file.size()));
        EXPECT_TRUE(tiff.valid);
        EXPECT_EQ(tiff.stripOffset, 512u);
        EXPECT_EQ(tiff.stripByteCount, 5000u);
        EXPECT_EQ(tiff.imageWidth, 1700);
        EXPECT_EQ(tiff.imageLength, 800);
        EXPECT_EQ(tiff.ifdCount, 1);
        EXPECT_FLOAT_EQ(tiff.xResolution, 200.0f);
        EXPECT_EQ(tiff.compression, kind == kTiffGroup4 ? 4 : 6);
        if (kind == kTiffColourJpeg) {
            // Three shorts do not fit in an entry, so this list is read through an offset to
            // values that WrapTiff fills in.
            EXPECT_EQ(tiff.bitsPerSampleList, (std::vector<uint16_t>{8, 8, 8}));
        }
        ASSERT_FALSE(tiff.entries.empty());
        EXPECT_EQ(tiff.entries[0].name, "ImageWidth");
    }
}

// The magic number 42 has to be stored in the order that the first two bytes announce. A refused
// header leaves littleEndian at 0, even when it starts with II.
TEST(TiffReader, ByteOrderAndMagic) {
    struct Case {
        std::vector<uint8_t> header;
        bool valid;
        uint8_t little;
    };
    // The first directory at 8, empty.
    const Case cases[] = {
        {{'M', 'M', 0x00, 0x2A, 0, 0, 0, 8}, true, 0},
        {{'I', 'I', 0x2A, 0x00, 8, 0, 0, 0}, true, 1},
        {{'I', 'I', 0x00, 0x2A, 8, 0, 0, 0}, false, 0},
        {{'M', 'M', 0x2A, 0x00, 0, 0, 0, 8}, false, 0},
        {{'I', 'M', 0x2A, 0x00, 8, 0, 0, 0}, false, 0},
        {{'I', 'I', 0x2A, 0x00, 8, 0, 0}, false, 0},  // shorter than a header
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = c.header;
        // The padding gives the directory at 8 a zero entry count and a zero next offset, which
        // still counts as one directory. The seven-byte header is left short on purpose.
        if (file.size() == 8) file.resize(16);
        const CTIFF60 tiff(file.data(), static_cast<int32_t>(file.size()));
        EXPECT_EQ(tiff.valid, c.valid ? 1 : 0) << file.size();
        EXPECT_EQ(tiff.littleEndian, c.little);
        EXPECT_EQ(tiff.ifdCount, c.valid ? 1 : 0);
    }
    // A null buffer is refused even though the length given with it is positive.
    const CTIFF60 none(nullptr, 100);
    EXPECT_FALSE(none.valid);
}

TEST(TiffReader, BigEndianSingleStrip) {
    TiffBuilder b(false);
    b.first(8);
    // The resolution is a rational held outside the directory: 300 / 2 reads as 150.
    b.put32(200, 300);
    b.put32(204, 2);
    // Width is given as a short and length as a long, so both types must be accepted for a size.
    // The eight entries and the next offset end at byte 110, clear of the rational at 200.
    b.directory(8, {{256, 3, 1, 640}, {257, 4, 1, 480}, {273, 4, 1, 600}, {279, 4, 1, 333},
                    {278, 3, 1, 480}, {282, 5, 1, 200}, {296, 3, 1, 2}, {258, 3, 1, 8}});
    const CTIFF60 tiff(b.bytes().data(), 1024);
    EXPECT_TRUE(tiff.valid);
    EXPECT_EQ(tiff.imageWidth, 640);
    EXPECT_EQ(tiff.imageLength, 480);
    EXPECT_EQ(tiff.stripOffset, 600u);
    EXPECT_EQ(tiff.stripByteCount, 333u);
    EXPECT_EQ(tiff.rowsPerStrip, 480u);
    EXPECT_FLOAT_EQ(tiff.xResolution, 150.0f);
    EXPECT_EQ(tiff.bitsPerSample, 8);
    EXPECT_EQ(tiff.entryCount, 8);
    EXPECT_EQ(tiff.firstIfdPosition, 8);
    EXPECT_EQ(tiff.entries[1].position, 22);
}

// Two limits are at work: more than 256 entries make the file invalid, while records stop at 74.
// So 300 entries give an invalid reader that still holds 74 records, and 256 give a valid one with
// 74.
TEST(TiffReader, EntryCountsAndRecords) {
    struct Case {
        uint16_t count;
        bool valid;
        std::size_t recorded;
    };
    for (const Case c : {Case{300, false, 74}, Case{256, true, 74}, Case{74, true, 74}, Case{3, true, 3},
                         Case{0x8001, false, 0}}) {
        // 300 entries need 2 + 12 * 300 + 4 = 3606 bytes, more than the default buffer holds.
        TiffBuilder b(true, 8192);
        b.first(8);
        std::vector<TiffDirectoryEntry> entries(c.count == 0x8001 ? 1 : c.count, {300, 3, 1, 1});
        b.directory(8, entries);
        // Only the count is overwritten; a single entry lies behind it. A count with its top bit
        // set must leave no records at all.
        if (c.count == 0x8001) b.put16(8, c.count);
        const CTIFF60 tiff(b.bytes().data(), static_cast<int32_t>(b.bytes().size()));
        EXPECT_EQ(tiff.valid, c.valid ? 1 : 0) << c.count;
        EXPECT_EQ(tiff.entries.size(), c.recorded) << c.count;
        if (!tiff.entries.empty()) {
            EXPECT_EQ(tiff.entries.back().name, "Tag300");
        }
    }
}

// The first directory at 8 links to one at 100, whose own link varies. A loop back to 8 ends only
// at the kTiffMaxChain limit of 32000. A link to byte 1023 is still inside the buffer, so that
// directory counts as the third; what it lacks past the end reads as zero.
TEST(TiffReader, ChainCountStops) {
    struct Case {
        const char* what;
        uint32_t secondNext;
        int32_t expected;
    };
    for (const Case c : {Case{"at 0", 0, 2}, Case{"outside the buffer", 5000, 2}, Case{"looping", 8, 32000},
                         Case{"at the last byte", 1023, 3}}) {
        TiffBuilder b(true);
        b.first(8);
        b.directory(8, {{256, 3, 1, 10}}, 100);
        b.directory(100, {{256, 3, 1, 10}}, c.secondNext);
        const CTIFF60 tiff(b.bytes().data(), 1024);
        EXPECT_EQ(tiff.ifdCount, c.expected) << c.what;
    }
    // A first directory outside the buffer: nothing counted.
    TiffBuilder b(true);
    b.first(4096);
    EXPECT_EQ(CTIFF60(b.bytes().data(), 1024).ifdCount, 0);
}

TEST(TiffReader, ListsTextsAndTheNestedDirectory) {
    TiffBuilder b(true, 2048);
    b.first(8);
    // Strips: three LONG offsets at 400, three SHORT counts at 420.
    for (int i = 0; i < 3; ++i) {
        b.put32(400 + 4 * i, 1000 + 10 * i);
        b.put16(420 + 2 * i, static_cast<uint16_t>(7 + i));
    }
    const char make[] = "Quindle";
    std::copy(make, make + 8, b.bytes().begin() + 440);
    const char copyright[] = "(c) us";
    std::copy(copyright, copyright + 7, b.bytes().begin() + 460);
    // Nested directory at 600: 785 (81-byte field) with counts 100, 786 with 10.
    for (int i = 0; i < 100; ++i) b.bytes()[700 + i] = static_cast<uint8_t>('A' + i % 26);
    // The directory ends at 600 + 2 + 12 * 7 + 4 = 690, below the shared text at 700. The 100
    // characters for 785 exceed its 81-byte array, and the 5000 bytes for 1049 start 8 bytes
    // before the buffer's end.
    b.directory(600, {{785, 2, 100, 700}, {786, 2, 10, 700}, {1044, 4, 1, 99}, {1045, 7, 50, 700},
                      {1046, 4, 1, 700}, {1049, 7, 5000, 2040}, {784, 1, 1, 9}});
    b.directory(8, {{273, 4, 3, 400}, {279, 3, 3, 420}, {271, 2, 8, 440}, {33432, 2, 7, 460},
                    {269, 2, 100000, 2040}, {33885, 4, 1, 600}, {50701, 4, 1, 600}});
    const CTIFF60 tiff(b.bytes().data(), 2048);
    ASSERT_TRUE(tiff.valid);
    EXPECT_EQ(tiff.stripOffsets, (std::vector<uint32_t>{1000, 1010, 1020}));
    EXPECT_EQ(tiff.stripByteCounts, (std::vector<uint32_t>{7, 8, 9}));
    EXPECT_EQ(tiff.stripOffset, 1000u);
    EXPECT_EQ(tiff.stripByteCount, 7u);
    EXPECT_EQ(tiff.make, std::string("Quindle", 8));
    EXPECT_EQ(tiff.copyright, "(c) us");
    EXPECT_EQ(tiff.documentName.size(), 8u);  // clipped at the buffer's end
    ASSERT_TRUE(tiff.imageQuality);
    const CTIFFMirevaleIQSD& q = *tiff.imageQuality;
    for (int i = 0; i < 81; ++i) EXPECT_EQ(q.text785[i], 'A' + i % 26) << i;
    // Ten characters were given for twelve places, so the last two must still be zero.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(q.texts786[0][i], i < 10 ? 'A' + i : 0) << i;
    EXPECT_EQ(q.value1044, 99u);
    EXPECT_EQ(q.block1045.size(), 50u);
    // The address is expected one byte before the stored offset of 700.
    EXPECT_EQ(q.address1046, b.bytes().data() + 699);
    EXPECT_EQ(q.block1049.size(), 8u);
    EXPECT_EQ(q.value784, 9);
}

TEST(TiffReader, TextsOfFourBytesOrFewerAreHeldInTheEntry) {
    // A text that fits in the entry's four bytes is stored there, in either
    // byte order; read as an offset it would point anywhere. The nested
    // directory's texts follow the same rule; a longer one still comes from
    // its offset.
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little);
        TiffBuilder b(little, 1024);
        b.first(8);
        const char longer[] = "Quindle";
        std::copy(longer, longer + 8, b.bytes().begin() + 440);
        b.directory(600, {{785, 2, 4, 0}, {1040, 2, 2, 0}});
        b.directory(8, {{271, 2, 4, 0}, {272, 2, 8, 440}, {305, 2, 1, 0}, {33432, 2, 3, 0}, {33885, 4, 1, 600}});
        // Puts raw characters into an entry's value field, 8 bytes into the entry, so they lie in
        // the same order in both kinds of file. It must run after directory(), which writes that
        // field itself.
        const auto inlineText = [&](uint32_t directory, int entry, const char* text, std::size_t n) {
            std::copy(text, text + n, b.bytes().begin() + directory + 2 + 12 * entry + 8);
        };
        inlineText(8, 0, "Abc", 4);
        inlineText(8, 2, "", 1);
        inlineText(8, 3, "ok", 3);
        inlineText(600, 0, "WXYZ", 4);
        inlineText(600, 1, "k", 2);
        const CTIFF60 tiff(b.bytes().data(), 1024);
        ASSERT_TRUE(tiff.valid);
        EXPECT_EQ(tiff.make, std::string("Abc", 4));
        EXPECT_EQ(tiff.model, std::string("Quindle", 8));
        EXPECT_EQ(tiff.software, std::string(1, '\0'));
        EXPECT_EQ(tiff.copyright, "ok");
        ASSERT_TRUE(tiff.imageQuality);
        // The fifth character compared is the zero that follows in the array, as the entry holds
        // four letters and no terminator.
        EXPECT_EQ(std::string(tiff.imageQuality->text785.data(), 5), std::string("WXYZ", 5));
        EXPECT_EQ(std::string(tiff.imageQuality->texts1040[0].data(), 3), std::string("k\0\0", 3));
    }
}

TEST(TiffReader, TheLastTagNamingTheNestedDirectoryIsTheOneRead) {
    // Either tag names the image-quality directory; with several, the last
    // one's directory is the one kept, whatever the order of the two tags.
    struct Case {
        std::vector<TiffDirectoryEntry> entries;
        uint8_t value784;
    };
    // The directories at 300, 400 and 500 hold the values 1, 2 and 3, so the expected value tells
    // which one was kept. The last case puts ordinary tags between and after the two.
    const Case cases[] = {
        {{{33885, 4, 1, 300}, {50701, 4, 1, 400}}, 2},
        {{{50701, 4, 1, 400}, {33885, 4, 1, 300}}, 1},
        {{{33885, 4, 1, 300}, {33885, 4, 1, 500}, {33885, 4, 1, 400}}, 2},
        {{{33885, 4, 1, 400}, {256, 3, 1, 7}, {50701, 4, 1, 500}, {257, 3, 1, 9}}, 3},
    };
    for (const Case& c : cases) {
        TiffBuilder b(true, 1024);
        b.first(8);
        // put32 writes this one-byte value with its low byte first, so it lands where a byte is
        // read because the file is little-endian.
        b.directory(300, {{784, 1, 1, 1}});
        b.directory(400, {{784, 1, 1, 2}});
        b.directory(500, {{784, 1, 1, 3}});
        b.directory(8, c.entries);
        const CTIFF60 tiff(b.bytes().data(), 1024);
        ASSERT_TRUE(tiff.imageQuality);
        EXPECT_EQ(tiff.imageQuality->value784, c.value784) << c.entries.size();
    }
}

TEST(TiffReader, HostileCountsAndOffsets) {
    // Random directories over a small buffer: every read stays inside it (the
    // sanitizer build checks), whatever the counts and offsets say.
    std::mt19937 rng(17);
    // Tags of the main and the nested directory are mixed, so either may turn up in the wrong
    // place.
    const uint16_t tags[] = {256, 258, 269, 270, 273, 279, 282, 285, 286, 305, 33432, 33885, 50701,
                             785, 786, 1040, 1045, 1046, 1049};
    for (int round = 0; round < 2000; ++round) {
        const bool little = round % 2 == 0;
        const std::size_t size = 24 + rng() % 400;
        TiffBuilder b(little, size);
        // Random bytes start after the header, which stays well formed so that parsing gets as far
        // as the directory.
        for (std::size_t i = 8; i < size; ++i) b.bytes()[i] = static_cast<uint8_t>(rng());
        b.first(rng() % 3 == 0 ? rng() : 8);
        const std::size_t n = rng() % 5;
        // When the directory would not fit, the random bytes at 8 stand in for it.
        if (8 + 2 + 12 * n + 4 <= size) {
            std::vector<TiffDirectoryEntry> entries;
            for (std::size_t i = 0; i < n; ++i) {
                const uint32_t count = rng() % 2 ? rng() : rng() % 200;
                const uint32_t field = rng() % 2 ? rng() : static_cast<uint32_t>(rng() % size);
                entries.push_back({tags[rng() % std::size(tags)], static_cast<uint16_t>(1 + rng() % 7), count, field});
            }
            // About half the directories link back to themselves, which drives the chain count to
            // its limit.
            b.directory(8, entries, rng() % 2 ? 8 : static_cast<uint32_t>(rng()));
        }
        // The copy is exactly as long as the file, so a read one byte past the end leaves the
        // allocation and the sanitizer can report it.
        std::vector<uint8_t> exact(b.bytes().begin(), b.bytes().end());
        const CTIFF60 tiff(exact.data(), static_cast<int32_t>(exact.size()));
        EXPECT_LE(tiff.ifdCount, kTiffMaxChain);
        EXPECT_LE(tiff.entries.size(), static_cast<std::size_t>(kTiffRecordedEntries));
    }
}

}  // namespace
}  // namespace kvmgr
