// The property store: reset values, and the accessors' bounds and results.
#include "interface/properties/property_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interface/properties/last_error.h"
#include "zq/zq.h"

using zq::PropertyId;
using zq::PropertyKind;
using zq::PropertyStore;

namespace {

// 0xFFFF is there to show that the words widen as unsigned: it must read back as 65535, not -1.
constexpr std::array<uint16_t, zq::kStartVersionWords> kVersion = {0x0102, 0x0304, 0xFFFF, 7};

// Every property as a freshly reset store gives it.
void expectResetValues(const PropertyStore& store) {
    for (size_t i = 0; i < zq::kPropertyCount; ++i) {
        const auto id = static_cast<PropertyId>(i);
        const zq::PropertyInfo& p = zq::propertyInfo(id);
        // Names the property in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(std::string(p.name));
        switch (p.kind) {
            case PropertyKind::Long:
            case PropertyKind::Short: EXPECT_EQ(store.getLong(id), p.reset); break;
            case PropertyKind::Text: {
                // Starts non-empty, so the empty text seen afterwards must have been written by
                // the getter.
                char buffer[8] = "x";
                EXPECT_EQ(store.getText(id, buffer, sizeof buffer), ZQ_RESULT_OK);
                EXPECT_STREQ(buffer, "");
                EXPECT_EQ(store.getText(id, nullptr, 0), static_cast<int32_t>(p.maxLength));
                break;
            }
            case PropertyKind::Bytes: {
                uint8_t buffer[8] = {9};
                // Starts at -1, so a length that the getter failed to write is not mistaken for
                // the expected 0.
                int32_t length = -1;
                EXPECT_EQ(store.getBytes(id, buffer, sizeof buffer, &length), ZQ_RESULT_OK);
                EXPECT_EQ(length, 0);
                EXPECT_EQ(store.getBytes(id, nullptr, 0, nullptr),
                          static_cast<int32_t>(p.maxLength));
                break;
            }
            case PropertyKind::Image: EXPECT_EQ(store.getImage(id), nullptr); break;
            case PropertyKind::Path: {
                char buffer[zq::kPathFieldSize] = "x";
                EXPECT_EQ(store.getPath(id, buffer), ZQ_RESULT_OK);
                EXPECT_STREQ(buffer, "");
                break;
            }
            // Expects the version words from every property of this kind, so a second number array
            // in the table would need its own expectation.
            case PropertyKind::Longs: {
                int32_t values[4] = {};
                uint32_t count = 0;
                EXPECT_EQ(store.getLongs(id, values, 4, &count), ZQ_RESULT_OK);
                EXPECT_EQ(count, 4u);
                for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(values[w], kVersion[w]);
                break;
            }
            // Reads 0 because no status word has been attached to the store.
            case PropertyKind::Status: EXPECT_EQ(store.getLong(id), 0); break;
        }
    }
}

// The bytes a byte property holds, whole.
std::vector<uint8_t> storedBytes(const PropertyStore& store, PropertyId id) {
    // As large as the biggest holder, so the getter has no reason to cut and the result is the
    // full content.
    std::vector<uint8_t> buffer(zq::kVariantLargeCapacity);
    // Stays 0 when the getter refuses the id, which then gives an empty vector.
    int32_t length = 0;
    store.getBytes(id, buffer.data(), static_cast<int32_t>(buffer.size()), &length);
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

// Gives every property a value other than its reset value.
void disturbAll(PropertyStore& store) {
    // Static, so the stored address still names a live object after this function returns. Only
    // the address matters, not the content.
    static char image;
    for (size_t i = 0; i < zq::kPropertyCount; ++i) {
        const auto id = static_cast<PropertyId>(i);
        switch (zq::propertyInfo(id).kind) {
            case PropertyKind::Long:
            // 1234 fits in 16 bits, so shorts and longs both read it back unchanged.
            case PropertyKind::Short: store.setLong(id, 1234); break;
            case PropertyKind::Text: store.setText(id, "text"); break;
            // Among the byte properties this also reaches pAppDocData, whose setter leaves the
            // pending mark that the reset test looks for.
            case PropertyKind::Bytes: store.setBytes(id, "data", 4); break;
            case PropertyKind::Image: store.setImage(id, reinterpret_cast<intptr_t>(&image)); break;
            case PropertyKind::Path: store.setPath(id, "/some/path"); break;
            case PropertyKind::Longs: {
                // Replaces the four version words with one value, so a later reset has to restore
                // the count as well as the words.
                const int32_t one = 1;
                store.setLongs(id, &one, 1);
                break;
            }
            // Accepted without effect; it is here to show that a set does not disturb the status.
            case PropertyKind::Status: store.setLong(id, 3); break;
        }
    }
}

}  // namespace

TEST(PropertyStore, ResetGivesEveryPropertyItsResetValue) {
    PropertyStore store;
    // The constructor has already reset the store with version words of 0; this second reset puts
    // in the words that the helper expects.
    store.reset(kVersion);
    expectResetValues(store);
    // The helper compares with the same table that the store resets from, so a wrong table entry
    // would pass it. These literal values check the table itself.
    EXPECT_EQ(store.getLong(PropertyId::iEndorserLines), 0x70000000);
    EXPECT_EQ(store.getLong(PropertyId::pupBaseNetworkPortNumber), 50001);
    EXPECT_EQ(store.getLong(PropertyId::tTrackState), 1);
    EXPECT_EQ(store.getLong(PropertyId::iEndRearSequenceNumberIncrement), 1);

    // The two checks that follow prove that the values really changed; without them the second
    // reset could pass by doing nothing.
    disturbAll(store);
    EXPECT_EQ(store.getLong(PropertyId::tTrackState), 1234);
    EXPECT_TRUE(store.pendingAppDocData().pending);
    store.reset(kVersion);
    expectResetValues(store);
    EXPECT_FALSE(store.pendingAppDocData().pending);
    // The kept storage path has no row of its own in the table loop, so it is checked separately.
    EXPECT_EQ(store.keptStoragePath(), "");
}

TEST(PropertyStore, ShortsWidenWithSignAndKeepTheLow16Bits) {
    PropertyStore store;
    // The low 16 bits are 0x8001, that is 32769, which as a signed short is 32769 - 65536 =
    // -32767.
    EXPECT_EQ(store.setLong(PropertyId::pStkPocket, 0x12348001), ZQ_RESULT_OK);
    EXPECT_EQ(store.getLong(PropertyId::pStkPocket), -32767);
    // The largest positive short must stay positive when it is widened.
    store.setLong(PropertyId::wAlert, 0x7FFF);
    EXPECT_EQ(store.getLong(PropertyId::wAlert), 32767);
    store.setLong(PropertyId::cAppDocDIN, 0x12348001);  // a long keeps everything
    EXPECT_EQ(store.getLong(PropertyId::cAppDocDIN), 0x12348001);
}

TEST(PropertyStore, TextGetterCutsToTheCallersBuffer) {
    PropertyStore store;
    const std::string codeLine = "12345678901234567890";  // 20 characters
    ASSERT_EQ(store.setText(PropertyId::rRdr1CodeLine, codeLine.c_str()), ZQ_RESULT_OK);

    // The answer is the property's maximum of 96, not the 20 characters stored. A null buffer
    // gives the same answer whatever size comes with it.
    EXPECT_EQ(store.getText(PropertyId::rRdr1CodeLine, nullptr, 0), 96);
    EXPECT_EQ(store.getText(PropertyId::rRdr1CodeLine, nullptr, 50), 96);
    struct Case {
        int32_t size;
        int32_t result;
        size_t delivered;
    };
    // Size 20 equals the text length and still cuts to 19, as the terminator needs a place; 21 is
    // the smallest size that delivers all 20 characters.
    for (const Case& c : {Case{10, ZQ_RESULT_BAD_ARGUMENT, 9}, Case{20, ZQ_RESULT_BAD_ARGUMENT, 19},
                          Case{21, ZQ_RESULT_OK, 20}}) {
        // One guard character beyond the size passed to the getter.
        std::vector<char> buffer(c.size + 1, '#');
        EXPECT_EQ(store.getText(PropertyId::rRdr1CodeLine, buffer.data(), c.size), c.result);
        EXPECT_EQ(std::string(buffer.data()), codeLine.substr(0, c.delivered));
        EXPECT_EQ(buffer[c.size], '#');
    }
    char buffer[4] = "ab";
    EXPECT_EQ(store.getText(PropertyId::rRdr1CodeLine, buffer, 0), 96);  // size 0: maximum
    // A negative size is refused rather than treated as a question for the maximum. Neither this
    // call nor the one with size 0 may touch the buffer.
    EXPECT_EQ(store.getText(PropertyId::rRdr1CodeLine, buffer, -5), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_STREQ(buffer, "ab");
    // These maximums come from the rows of the table and differ between properties.
    EXPECT_EQ(store.getText(PropertyId::epExceptionCode, nullptr, 0), 14);
    EXPECT_EQ(store.getText(PropertyId::iImgImageDirectory, nullptr, 0), 8);
}

TEST(PropertyStore, TextSetterStoresWholeTextsUpToTheBuffer) {
    PropertyStore store;
    // Longer than the reported maximum: still stored whole.
    const std::string longer(200, 'L');
    // The reported maximum is 14, but it does not limit the setter; only the 1024-byte buffer
    // does.
    EXPECT_EQ(store.setText(PropertyId::epExceptionCode, longer.c_str()), ZQ_RESULT_OK);
    EXPECT_EQ(store.text(PropertyId::epExceptionCode), longer);

    // A null text counts as success and leaves the 200 characters in place, so it cannot be used
    // to clear a property.
    EXPECT_EQ(store.setText(PropertyId::epExceptionCode, nullptr), ZQ_RESULT_OK);
    EXPECT_EQ(store.text(PropertyId::epExceptionCode), longer);

    // 1023 characters and the terminator fill the buffer exactly; one more is reported as a bad
    // argument, yet its leading 1023 characters replace the old text.
    const std::string fits(1023, 'F');
    EXPECT_EQ(store.setText(PropertyId::tImgEOFName, fits.c_str()), ZQ_RESULT_OK);
    const std::string over(1024, 'O');
    EXPECT_EQ(store.setText(PropertyId::tImgEOFName, over.c_str()), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(store.text(PropertyId::tImgEOFName), over.substr(0, 1023));
}

TEST(PropertyStore, ByteSettersKeepTheirOwnLimits) {
    PropertyStore store;
    std::vector<uint8_t> data(5000);
    // The values wrap every 256 bytes, which is enough to notice a copy that starts at a wrong
    // offset.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);

    struct Case {
        PropertyId id;
        uint32_t limit;
        int32_t reported;
    };
    // The limit bounds what the setter keeps and the last number is what the getter reports
    // without a buffer. They are separate table values: iImgAnnotate keeps 128 bytes but reports
    // 231.
    for (const Case& c : {Case{PropertyId::iImgAnnotate, 128, 231},
                          Case{PropertyId::cAppDocData, 231, 231},
                          Case{PropertyId::rDoubleDocAdcs, 512, 512},
                          Case{PropertyId::nvmWriteData, 4048, 4048},
                          Case{PropertyId::nvmReadEventData, 4048, 4048}}) {
        SCOPED_TRACE(std::string(zq::propertyInfo(c.id).name));
        EXPECT_EQ(store.setBytes(c.id, data.data(), c.limit), ZQ_RESULT_OK);  // exact fit
        EXPECT_EQ(store.setBytes(c.id, data.data(), c.limit + 1), ZQ_RESULT_BAD_ARGUMENT);
        // After one byte too many, the first limit bytes must be stored, not an empty holder.
        EXPECT_EQ(storedBytes(store, c.id), std::vector<uint8_t>(data.begin(), data.begin() + c.limit));
        EXPECT_EQ(store.getBytes(c.id, nullptr, 0, nullptr), c.reported);
    }
    // 200 is below the reported 231 but above the limit of 128, so the smaller limit has to win.
    EXPECT_EQ(store.setBytes(PropertyId::iImgAnnotate, data.data(), 200), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(storedBytes(store, PropertyId::iImgAnnotate).size(), 128u);

    // A null source with a length is refused and changes nothing.
    EXPECT_EQ(store.setBytes(PropertyId::iImgAnnotate, nullptr, 3), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(storedBytes(store, PropertyId::iImgAnnotate).size(), 128u);
    // Null with length 0 is accepted and empties the property, in contrast to a null text, which
    // changes nothing.
    EXPECT_EQ(store.setBytes(PropertyId::iImgAnnotate, nullptr, 0), ZQ_RESULT_OK);
    EXPECT_EQ(storedBytes(store, PropertyId::iImgAnnotate).size(), 0u);
}

TEST(PropertyStore, ByteGetterDeliversWhatFits) {
    PropertyStore store;
    const uint8_t data[] = {1, 2, 3, 4, 5, 6};
    store.setBytes(PropertyId::rDoubleDocAdcs, data, sizeof data);
    uint8_t buffer[8] = {};
    int32_t length = -1;
    // Six bytes are stored and four fit: the call reports a bad argument but still delivers four
    // and says so in the length.
    EXPECT_EQ(store.getBytes(PropertyId::rDoubleDocAdcs, buffer, 4, &length),
              ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(buffer[3], 4);
    // The fifth byte keeps its 0, so nothing was written past the size.
    EXPECT_EQ(buffer[4], 0);
    // A size equal to the stored length is enough, as byte data needs no terminator.
    EXPECT_EQ(store.getBytes(PropertyId::rDoubleDocAdcs, buffer, 6, &length), ZQ_RESULT_OK);
    EXPECT_EQ(length, 6);
    // The length pointer is optional.
    EXPECT_EQ(store.getBytes(PropertyId::rDoubleDocAdcs, buffer, 8, nullptr), ZQ_RESULT_OK);
    EXPECT_EQ(store.getBytes(PropertyId::rDoubleDocAdcs, buffer, -1, &length),
              ZQ_RESULT_BAD_ARGUMENT);
}

TEST(PropertyStore, SettingProcessDocumentDataMarksItPending) {
    PropertyStore store;
    const uint8_t data[300] = {};
    store.setBytes(PropertyId::cAppDocData, data, 10);
    // cAppDocData is a different property despite the similar name, and setting it leaves no mark.
    EXPECT_FALSE(store.pendingAppDocData().pending);

    // 300 bytes are cut to the limit of 231. The setter reports this, yet the data still becomes
    // pending with the length actually stored.
    EXPECT_EQ(store.setBytes(PropertyId::pAppDocData, data, 300), ZQ_RESULT_BAD_ARGUMENT);
    const zq::PendingAppDocData taken = store.takePendingAppDocData();
    EXPECT_TRUE(taken.pending);
    EXPECT_EQ(taken.length, 231);
    EXPECT_EQ(taken.flags, 0);
    // The first take cleared the mark, so one set is announced once.
    EXPECT_FALSE(store.takePendingAppDocData().pending);
    // The data itself stays; only the pending mark is used up.
    EXPECT_EQ(storedBytes(store, PropertyId::pAppDocData).size(), 231u);
}

TEST(PropertyStore, StartVersionKeepsFourValues) {
    PropertyStore store;
    const int32_t five[] = {1, 2, 3, 4, 5};
    // The property's limit is 4, far below the 32 values the holder could take, so the fifth value
    // is dropped and reported.
    EXPECT_EQ(store.setLongs(PropertyId::StartVersion, five, 5), ZQ_RESULT_BAD_ARGUMENT);
    int32_t kept[8] = {};
    uint32_t count = 0;
    EXPECT_EQ(store.getLongs(PropertyId::StartVersion, kept, 8, &count), ZQ_RESULT_OK);
    EXPECT_EQ(count, 4u);

    int32_t out[8] = {};
    // Asking for two of four stored values delivers the first two and reports the cut; the third
    // element keeps its 0.
    EXPECT_EQ(store.getLongs(PropertyId::StartVersion, out, 2, &count), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 0);
    // The count pointer may be null.
    EXPECT_EQ(store.getLongs(PropertyId::StartVersion, out, 8, nullptr), ZQ_RESULT_OK);
    EXPECT_EQ(out[3], 4);

    EXPECT_EQ(store.setLongs(PropertyId::StartVersion, five, 4), ZQ_RESULT_OK);
    EXPECT_EQ(store.setLongs(PropertyId::StartVersion, nullptr, 2), ZQ_RESULT_BAD_ARGUMENT);
    // A count of 4 would be enough, but without a destination nothing is delivered, so the result
    // is a bad argument and the count 0.
    EXPECT_EQ(store.getLongs(PropertyId::StartVersion, nullptr, 4, &count), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(count, 0u);
}

TEST(PropertyStore, PathsGoToTheAttachedBlockFields) {
    PropertyStore store;
    char block[3][zq::kPathFieldSize] = {};
    // The order is config, write, storage; each set below must land in its own field and no other.
    store.attachPaths(block[0], block[1], block[2]);

    EXPECT_EQ(store.setPath(PropertyId::pupTrkBaseConfigPath, "/cfg"), ZQ_RESULT_OK);
    EXPECT_EQ(store.setPath(PropertyId::pupTrkBaseWritePath, "/write"), ZQ_RESULT_OK);
    EXPECT_EQ(store.setPath(PropertyId::iImageStoragePath, "/images"), ZQ_RESULT_OK);
    EXPECT_STREQ(block[0], "/cfg");
    EXPECT_STREQ(block[1], "/write");
    EXPECT_STREQ(block[2], "/images");
    // Only the storage path is also kept inside the store.
    EXPECT_EQ(store.keptStoragePath(), "/images");

    // Writes to the field behind the store's back. The getter must show it, since it reads the
    // field on each call and keeps no second copy for this path.
    std::strcpy(block[1], "/changed/by/manager");
    char buffer[zq::kPathFieldSize];
    EXPECT_EQ(store.getPath(PropertyId::pupTrkBaseWritePath, buffer), ZQ_RESULT_OK);
    EXPECT_STREQ(buffer, "/changed/by/manager");

    EXPECT_EQ(store.setPath(PropertyId::pupTrkBaseWritePath, nullptr), ZQ_RESULT_OK);
    EXPECT_STREQ(block[1], "/changed/by/manager");
    // A getter without a buffer is refused here: paths have no maximum length to report, unlike
    // texts and byte data.
    EXPECT_EQ(store.getPath(PropertyId::pupTrkBaseWritePath, nullptr), ZQ_RESULT_BAD_ARGUMENT);

    // A reset leaves the block to its owner.
    store.reset();
    EXPECT_STREQ(block[0], "/cfg");
    // The kept copy belongs to the store, so the reset clears it while the block's fields stay as
    // they were.
    EXPECT_EQ(store.keptStoragePath(), "");

    // Reads now come from the store's own field. It is empty because "/cfg" was written to the
    // block alone.
    store.detachPaths();
    EXPECT_EQ(store.getPath(PropertyId::pupTrkBaseConfigPath, buffer), ZQ_RESULT_OK);
    EXPECT_STREQ(buffer, "");
}

TEST(PropertyStore, PathsThatDoNotFitTheFieldAreRefused) {
    PropertyStore store;
    char block[3][zq::kPathFieldSize] = {};
    store.attachPaths(block[0], block[1], block[2]);
    // 779 characters and the terminator fill the field exactly; the other string is one character
    // longer.
    const std::string fits(zq::kPathFieldSize - 1, 'p');
    const std::string over(zq::kPathFieldSize, 'q');
    EXPECT_EQ(store.setPath(PropertyId::iImageStoragePath, fits.c_str()), ZQ_RESULT_OK);
    EXPECT_EQ(std::string(block[2]), fits);
    // Refused as a whole, unlike a text that is too long: the earlier path must still be there
    // afterwards.
    EXPECT_EQ(store.setPath(PropertyId::iImageStoragePath, over.c_str()), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(std::string(block[2]), fits);

    // A field the manager left unterminated is read no further than its end.
    std::memset(block[0], 'z', zq::kPathFieldSize);
    char buffer[zq::kPathFieldSize];
    // The field holds 780 characters and no terminator, so the copy ends after 779, adds its own
    // terminator and reports the cut.
    EXPECT_EQ(store.getPath(PropertyId::pupTrkBaseConfigPath, buffer), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(std::strlen(buffer), zq::kPathFieldSize - 1);
}

TEST(PropertyStore, ImagePointersAndTrackStatus) {
    PropertyStore store;
    // Only addresses inside this array are used; the store never reads what they point to.
    const char ring[16] = {};
    EXPECT_EQ(store.setImage(PropertyId::img2RearPtr, reinterpret_cast<intptr_t>(&ring[4])),
              ZQ_RESULT_OK);
    EXPECT_EQ(store.getImage(PropertyId::img2RearPtr), &ring[4]);
    // Each image property has its own slot, so setting one leaves the others null.
    EXPECT_EQ(store.getImage(PropertyId::img1FrontPtr), nullptr);

    uint32_t statusFlags = 0x1;  // hopper empty
    store.attachTrackStatus(&statusFlags);
    // The set succeeds but must not reach the attached word, so the next read still gives 1.
    EXPECT_EQ(store.setLong(PropertyId::tTrackStatus, 0), ZQ_RESULT_OK);
    EXPECT_EQ(store.getLong(PropertyId::tTrackStatus), 1);
    statusFlags = 0x2;  // read at the moment of the call
    EXPECT_EQ(store.trackStatus(), 2);
    // Detaching brings back the answer 0, although the word itself still holds 2.
    store.attachTrackStatus(nullptr);
    EXPECT_EQ(store.trackStatus(), 0);
}

TEST(PropertyStore, AccessorsOfAnotherKindAreRefused) {
    PropertyStore store;
    char buffer[8];
    EXPECT_EQ(store.getText(PropertyId::cAppDocDIN, buffer, sizeof buffer), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(store.setText(PropertyId::cAppDocData, "x"), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(store.setBytes(PropertyId::rRdr1CodeLine, "x", 1), ZQ_RESULT_BAD_ARGUMENT);
    // Image pointers have a setter of their own and are refused by the number setter.
    EXPECT_EQ(store.setLong(PropertyId::img1FrontPtr, 5), ZQ_RESULT_BAD_ARGUMENT);
    // getLong has no separate result code, so -1 is its refusal.
    EXPECT_EQ(store.getLong(PropertyId::rRdr1CodeLine), -1);
    EXPECT_EQ(store.getImage(PropertyId::imgDocId), nullptr);
    EXPECT_EQ(store.setPath(PropertyId::tSerialNumber0, "/x"), ZQ_RESULT_BAD_ARGUMENT);
    // Null with count 0 would be valid for a number array, so the refusal here can only come from
    // the kind.
    EXPECT_EQ(store.setLongs(PropertyId::cSorterId, nullptr, 0), ZQ_RESULT_BAD_ARGUMENT);
}

// The event thread writes values while the application's threads read them:
// every read gives one of the values written, whole. The values differ in
// length and in content, so a read that mixes two of them matches none.
TEST(PropertyStore, ReadersSeeOnlyWholeValuesWhileAWriterChangesThem) {
    constexpr int kWrites = 4000;
    constexpr int kReaders = 3;
    const char ring[4] = {};
    struct Value {
        std::string text;
        std::vector<uint8_t> bytes;
        int32_t number;
        int16_t shortNumber;
        std::string path;
        const void* image;
    };
    std::vector<Value> values;
    // From empty up to the longest text that fits. Bytes are capped at 512 and paths at 779 below,
    // so every write is stored whole and no reader sees a cut that the setter made.
    const size_t lengths[] = {0, 1, 95, 511, 1023};
    for (size_t k = 0; k < std::size(lengths); ++k) {
        const char letter = static_cast<char>('a' + k);
        // The numbers differ in their upper and lower halves: -2 mixed with 0x02020202 would give
        // 0xFFFF0202, for example, which is in no set. Shorts follow the same idea with separate
        // bytes.
        values.push_back({std::string(lengths[k], letter),
                          std::vector<uint8_t>(std::min<size_t>(lengths[k], 512), static_cast<uint8_t>(k + 1)),
                          k % 2 ? -1 - static_cast<int32_t>(k) : 0x01010101 * static_cast<int32_t>(k),
                          static_cast<int16_t>(k % 2 ? -0x7F7F : 0x0101 * k),
                          std::string(std::min<size_t>(lengths[k], zq::kPathFieldSize - 1), letter), &ring[k % 4]});
    }
    std::set<std::string> texts, paths;
    std::set<std::vector<uint8_t>> byteValues;
    std::set<int32_t> numbers, shortNumbers;
    // Also allows null, the value before an image has been set.
    std::set<const void*> images = {nullptr};
    PropertyStore store;
    const auto write = [&](const Value& v) {
        store.setText(PropertyId::rRdr1CodeLine, v.text.c_str());
        store.setBytes(PropertyId::rDoubleDocAdcs, v.bytes.data(), static_cast<uint32_t>(v.bytes.size()));
        store.setLong(PropertyId::cAppDocDIN, v.number);
        store.setLong(PropertyId::wAlert, v.shortNumber);
        store.setPath(PropertyId::iImageStoragePath, v.path.c_str());
        store.setImage(PropertyId::img1FrontPtr, reinterpret_cast<intptr_t>(v.image));
    };
    for (const Value& v : values) {
        texts.insert(v.text);
        byteValues.insert(v.bytes);
        numbers.insert(v.number);
        shortNumbers.insert(v.shortNumber);
        paths.insert(v.path);
        images.insert(v.image);
    }
    // Puts a listed value in each property before the first reader starts, so a reset value cannot
    // be mistaken for a torn read.
    write(values.front());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    const auto read = [&] {
        // Each reader has its own buffers, large enough for the longest value, so a result other
        // than ZQ_RESULT_OK counts as a failure.
        std::vector<char> text(zq::kTextCapacity);
        std::vector<uint8_t> bytes(zq::kVariantCapacity);
        char path[zq::kPathFieldSize];
        while (!done.load()) {
            bool whole = store.getText(PropertyId::rRdr1CodeLine, text.data(), zq::kTextCapacity) == ZQ_RESULT_OK &&
                         texts.count(text.data()) == 1;
            int32_t length = 0;
            store.getBytes(PropertyId::rDoubleDocAdcs, bytes.data(), zq::kVariantCapacity, &length);
            // Looks up exactly the bytes that the getter reported, so a length from one write with
            // content from another is found in no set.
            whole = whole && byteValues.count(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length)) == 1;
            whole = whole && numbers.count(store.getLong(PropertyId::cAppDocDIN)) == 1;
            whole = whole && shortNumbers.count(store.getLong(PropertyId::wAlert)) == 1;
            // The path and the kept copy are fetched by two calls that lock separately, so they
            // may come from different writes. Each is therefore checked on its own and they are
            // not compared with each other.
            whole = whole && store.getPath(PropertyId::iImageStoragePath, path) == ZQ_RESULT_OK &&
                    paths.count(path) == 1 && paths.count(store.keptStoragePath()) == 1;
            whole = whole && images.count(store.getImage(PropertyId::img1FrontPtr)) == 1;
            // One count per round, however many of its values were wrong; after the first mismatch
            // the remaining checks are skipped.
            torn += whole ? 0 : 1;
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) readers.emplace_back(read);
    // On a busy machine the readers may start late: keep writing until they
    // have read while the values change.
    constexpr int kMinReads = 200;
    // Both conditions must be met: at least 4000 writes and at least 200 reading rounds. The index
    // runs through the five values in turn, so consecutive writes change length and content.
    for (int i = 0; i < kWrites || reads.load() < kMinReads; ++i) write(values[static_cast<size_t>(i) % values.size()]);
    // Has to come before the joins, because the readers loop until they see it.
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
}

TEST(LastError, KeepsTheLastCodeSet) {
    // Sets a code first instead of assuming a starting value: the code is shared by the whole
    // process and nothing resets it. The second set must replace the first.
    zq::zqSetLastError(ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(zq::zqGetLastError(), ZQ_RESULT_NOT_OPEN);
    zq::zqSetLastError(ZQ_RESULT_IMAGE_NOT_SET);
    EXPECT_EQ(zq::zqGetLastError(), ZQ_RESULT_IMAGE_NOT_SET);
}
