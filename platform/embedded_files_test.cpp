#include "platform/embedded_files.h"

#include "testFiles.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const platform::EmbeddedFile& entry(const char* name) {
    const auto* found = zq_embedded::testFiles.find(name);
    EXPECT_NE(found, nullptr) << name;
    return *found;
}

class EmbeddedFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zq_embedded_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        sink_ = [this](std::string_view message) { messages_.emplace_back(message); };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Nothing but the target itself stays behind in its folder.
    void expectOnlyFileIn(const fs::path& folder, const std::string& name) {
        for (const auto& item : fs::directory_iterator(folder))
            EXPECT_EQ(item.path().filename(), name) << "left behind";
    }

    fs::path dir_;
    std::vector<std::string> messages_;
    platform::UnpackMessages sink_;
};

TEST_F(EmbeddedFilesTest, TableKeepsTheBuildOrderTypesAndStorage) {
    struct Row {
        const char* name;
        const char* type;
        bool compressed;
    };
    const Row expected[] = {{"QUINDLEMANAGER.INI", "INCONFIG", true}, {"TRACETRIGGER.INI", "INCONFIG", true},
                            {"AT_TEST", "INBIN", true},            {"EMPTY.TXT", "INBIN", true},
                            {"IDX.DTD", "DTD", false}};
    ASSERT_EQ(zq_embedded::testFiles.count, std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& got = zq_embedded::testFiles.entries[i];
        EXPECT_STREQ(got.name, expected[i].name);
        EXPECT_STREQ(got.type, expected[i].type);
        EXPECT_EQ(got.compressed, expected[i].compressed);
    }
    EXPECT_EQ(zq_embedded::testFiles.find("AT_TEST", "DTD"), nullptr);
}

// Each stored stream is what xz reads as .lzma, with the fixed header, and
// decodes to the original file; our unpacking gives the same bytes.
TEST_F(EmbeddedFilesTest, EveryEntryEqualsItsSourceAndWhatXzDecodes) {
    for (const auto& file : zq_embedded::testFiles) {
        SCOPED_TRACE(file.name);
        const Bytes original = readBytes(fs::path(ZQ_EMBED_SOURCE_DIR) / file.name);
        const Bytes stored(file.data, file.data + file.size);
        if (file.compressed) {
            ASSERT_GE(stored.size(), platform::kLzmaHeaderSize);
            EXPECT_EQ(stored[0], platform::kLzmaPropertiesByte);
            EXPECT_EQ(Bytes(stored.begin() + 1, stored.begin() + 5), (Bytes{0x00, 0x00, 0x80, 0x00}));
            std::uint64_t size = 0;
            for (int i = 7; i >= 0; --i) size = (size << 8) | stored[platform::kLzmaUnpackedSizeOffset + i];
            EXPECT_EQ(size, original.size());

            const fs::path blob = dir_ / "blob.lzma";
            const fs::path decoded = dir_ / "xz.out";
            writeBytes(blob, stored);
            const std::string command = "xz --format=lzma -dc '" + blob.string() + "' > '" + decoded.string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
            EXPECT_EQ(readBytes(decoded), original);
        } else {
            EXPECT_EQ(stored, original);
        }

        Bytes ours;
        EXPECT_EQ(platform::decodeEmbeddedFile(file, ours, sink_), platform::kUnpackOk);
        EXPECT_EQ(ours, original);

        const fs::path target = dir_ / "out" / file.name;  // folder made on the way
        EXPECT_EQ(platform::unpackEmbeddedFile(file, target.string(), "", sink_), platform::kUnpackOk);
        EXPECT_EQ(readBytes(target), original);
    }
    EXPECT_TRUE(messages_.empty());
}

// A stream with matches far back (64 KiB) and a dictionary far larger than
// the file (xz -9: 64 MiB) decodes whole: the decoder sizes its dictionary by
// the file, never below what the stream can refer to.
TEST_F(EmbeddedFilesTest, AStreamWithFarMatchesAndAHugeDictionaryDecodes) {
    Bytes original(64 << 10);
    std::uint32_t state = 12345;
    for (auto& b : original) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    original.insert(original.end(), original.begin(), original.end());
    original.push_back('!');
    const fs::path plain = dir_ / "far.bin";
    writeBytes(plain, original);
    const std::string command = "xz --format=lzma -9 -kc '" + plain.string() + "' > '" + plain.string() + ".lzma'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Bytes stored = readBytes(plain.string() + ".lzma");
    ASSERT_GT(stored.size(), platform::kLzmaHeaderSize);
    ASSERT_LT(stored.size(), original.size() * 2 / 3) << "the repeat is coded as a match";
    EXPECT_EQ(stored[4], 0x04) << "a 64 MiB dictionary";
    // xz writes "size unknown"; our files always carry it.
    for (int i = 0; i < 8; ++i)
        stored[platform::kLzmaUnpackedSizeOffset + i] = static_cast<std::uint8_t>(original.size() >> (8 * i));
    platform::EmbeddedFile file{"FAR.BIN", "INBIN", true, stored.data(), stored.size()};
    Bytes ours;
    EXPECT_EQ(platform::decodeEmbeddedFile(file, ours, sink_), platform::kUnpackOk);
    EXPECT_TRUE(ours == original);
    EXPECT_TRUE(messages_.empty());
}

// Streams that do not decode to the promised size leave the previous target
// as it was and are reported with the decoder's numbers.
TEST_F(EmbeddedFilesTest, DamagedStreamLeavesThePreviousTargetAndIsReported) {
    const auto& good = entry("AT_TEST");
    const Bytes stored(good.data, good.data + good.size);
    struct Damage {
        const char* what;
        std::function<void(Bytes&)> apply;
    };
    const Damage damages[] = {
        {"bytes flipped in the data", [](Bytes& b) { for (std::size_t i = 40; i < 48; ++i) b[i] ^= 0xA5; }},
        {"stream cut short", [](Bytes& b) { b.resize(b.size() / 2); }},
        {"last byte missing", [](Bytes& b) { b.pop_back(); }},
        {"size promises one byte more", [](Bytes& b) { ++b[platform::kLzmaUnpackedSizeOffset]; }},
        {"size promises one byte less", [](Bytes& b) { --b[platform::kLzmaUnpackedSizeOffset]; }},
        {"size unknown", [](Bytes& b) { std::fill(b.begin() + 5, b.begin() + 13, 0xFF); }},
        {"header only in part", [](Bytes& b) { b.resize(platform::kLzmaHeaderSize - 1); }},
        {"bad properties byte", [](Bytes& b) { b[0] = 0xFF; }},
    };
    const fs::path target = dir_ / "AT_TEST";
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        writeBytes(target, text("previous"));
        Bytes bad = stored;
        damage.apply(bad);
        platform::EmbeddedFile broken = good;
        broken.data = bad.data();
        broken.size = bad.size();
        messages_.clear();

        EXPECT_EQ(platform::unpackEmbeddedFile(broken, target.string(), "", sink_), platform::kUnpackDecodeFailed);
        EXPECT_EQ(readBytes(target), text("previous"));
        expectOnlyFileIn(dir_, "AT_TEST");
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0].rfind("Unable to decompress resource AT_TEST: ", 0), 0u) << messages_[0];
    }
}

TEST_F(EmbeddedFilesTest, FileInThePatchFolderWinsAlsoOverAReadOnlyTarget) {
    const fs::path patches = dir_ / "patches";
    const fs::path target = dir_ / "Config" / "QUINDLEMANAGER.INI";
    fs::create_directories(patches);
    fs::create_directories(target.parent_path());
    writeBytes(patches / "QUINDLEMANAGER.INI", text("[General]\nEnableRealtimeTrace=1\n"));
    writeBytes(target, text("old"));
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    EXPECT_EQ(platform::unpackEmbeddedFile(entry("QUINDLEMANAGER.INI"), target.string(), patches.string(), sink_),
              platform::kUnpackOk);
    EXPECT_EQ(readBytes(target), text("[General]\nEnableRealtimeTrace=1\n"));
    EXPECT_EQ(messages_, std::vector<std::string>{"Patch file " + (patches / "QUINDLEMANAGER.INI").string() +
                                                  " found, copying to " + target.string()});
    expectOnlyFileIn(target.parent_path(), "QUINDLEMANAGER.INI");

    // A patch folder without that file leaves the embedded default to be written.
    messages_.clear();
    EXPECT_EQ(platform::unpackEmbeddedFile(entry("TRACETRIGGER.INI"), (dir_ / "Config" / "TRACETRIGGER.INI").string(),
                                           patches.string(), sink_),
              platform::kUnpackOk);
    EXPECT_EQ(readBytes(dir_ / "Config" / "TRACETRIGGER.INI"), text("[TRACE]\r\n"));
    EXPECT_TRUE(messages_.empty());
}

TEST_F(EmbeddedFilesTest, TargetAlreadyHoldingTheBytesIsLeftAloneAndAnyOtherIsReplaced) {
    const fs::path target = dir_ / "AT_TEST";
    ASSERT_EQ(platform::unpackEmbeddedFile(entry("AT_TEST"), target.string(), "", sink_), platform::kUnpackOk);
    const Bytes unpacked = readBytes(target);
    const auto inodeOf = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_ino;
    };
    const auto first = inodeOf(target);

    // Unchanged: the same file, not a new one renamed over it.
    ASSERT_EQ(platform::unpackEmbeddedFile(entry("AT_TEST"), target.string(), "", sink_), platform::kUnpackOk);
    EXPECT_EQ(inodeOf(target), first);

    // One byte changed, or one byte more: written anew.
    Bytes changed = unpacked;
    changed[changed.size() / 2] ^= 0x01;
    Bytes longer = unpacked;
    longer.push_back('x');
    for (const Bytes& other : {changed, longer}) {
        writeBytes(target, other);
        ASSERT_EQ(platform::unpackEmbeddedFile(entry("AT_TEST"), target.string(), "", sink_), platform::kUnpackOk);
        EXPECT_EQ(readBytes(target), unpacked);
    }
    expectOnlyFileIn(dir_, "AT_TEST");
    EXPECT_TRUE(messages_.empty());
}

TEST_F(EmbeddedFilesTest, TargetThatCannotBeWrittenGivesThePartCodes) {
    writeBytes(dir_ / "afile", text("x"));
    const fs::path underFile = dir_ / "afile" / "bin" / "AT_TEST";
    EXPECT_EQ(platform::unpackEmbeddedFile(entry("AT_TEST"), underFile.string(), "", sink_),
              platform::kUnpackTargetNotCreatable);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].rfind("Unable to CreateDirectory(" + (dir_ / "afile" / "bin").string() + "): ", 0), 0u);

    // A folder standing where the file should go cannot be replaced.
    const fs::path blocked = dir_ / "blocked" / "AT_TEST";
    fs::create_directories(blocked / "inside");
    EXPECT_EQ(platform::unpackEmbeddedFile(entry("AT_TEST"), blocked.string(), "", sink_),
              platform::kUnpackTargetNotCreatable);
    expectOnlyFileIn(blocked.parent_path(), "AT_TEST");

    // The same with a patch file is a failed copy.
    const fs::path patches = dir_ / "patches";
    fs::create_directories(patches);
    writeBytes(patches / "AT_TEST", text("patched"));
    messages_.clear();
    EXPECT_EQ(platform::unpackEmbeddedFile(entry("AT_TEST"), blocked.string(), patches.string(), sink_),
              platform::kUnpackPatchCopyFailed);
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[1].rfind("Unable to copy " + (patches / "AT_TEST").string() + " to " + blocked.string() + ": ",
                                 0),
              0u);
    expectOnlyFileIn(blocked.parent_path(), "AT_TEST");
}

// Runs in a child process: writes under a file-size limit far below the
// 16385 bytes of the file (as a full disk would cut it off) and exits with 0
// when that is reported as a short write and the previous target stays.
[[noreturn]] void unpackUnderSizeLimit(const fs::path& target) {
    constexpr rlim_t kLimitBytes = 1000;
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimitBytes, kLimitBytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<std::string> messages;
    const int rc = platform::unpackEmbeddedFile(entry("AT_TEST"), target.string(), "",
                                                [&](std::string_view m) { messages.emplace_back(m); });
    const bool reported = messages.size() == 1 &&
                          messages[0].rfind("Unable to write all data to " + target.string() + ": ", 0) == 0;
    std::_Exit(rc == platform::kUnpackShortWrite && reported && readBytes(target) == text("previous") ? 0 : 1);
}

TEST_F(EmbeddedFilesTest, ShortWriteKeepsThePreviousTarget) {
    const fs::path target = dir_ / "AT_TEST";
    writeBytes(target, text("previous"));
    EXPECT_EXIT(unpackUnderSizeLimit(target), ::testing::ExitedWithCode(0), "");
    expectOnlyFileIn(dir_, "AT_TEST");
}

}  // namespace
