/*
 * Exercises the INI readers and writers on real files, byte for byte. A test puts raw text on
 * disk, calls the library, then compares either what the readers return or the raw file, so line
 * ends, blank lines and comments count too. The fixture gives each test its own temporary folder
 * and an empty parse cache. Passing the path as a C string selects the Windows-style overloads,
 * passing it as a std::string the convenience ones. The later tests set times, inodes and modes by
 * hand, then let threads and forked processes write one file at once.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char templ[] = "/tmp/zq_ini_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        file_ = dir_ + "/test.ini";
        // The cache belongs to the process and outlives a test, so it is emptied before each one.
        ini::clearCache();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps CR LF and high bytes as given. An existing file is truncated in place and
    // keeps its inode, unlike a library write, which renames a new file over it. The temporary
    // stream closes at the end of the statement, so the text can be read once this returns.
    void put(const std::string& content, const std::string& path = {}) {
        std::ofstream(path.empty() ? file_ : path, std::ios::binary) << content;
    }
    // Returns the raw bytes, line ends included; a file that cannot be opened reads as "".
    std::string content(const std::string& path = {}) {
        std::ifstream in(path.empty() ? file_ : path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The pointer is good only while file_ is not changed. Its type also matters: it picks the
    // const char* overloads, which accept null sections, keys and values.
    const char* f() const { return file_.c_str(); }

    std::string dir_;
    std::string file_;
};

// Mixes LF with CR LF and puts blanks around names, values and a section name, so reads must trim
// and accept both line ends. Big is 2^32 + 1, for the wrapping of integers.
const char* kSample =
    "; leading comment\n"
    "[General]\r\n"
    "  Name = Quindle Manager  \r\n"
    "Count=-8\n"
    "Mixed=12abc\n"
    "Word=abc\n"
    "Empty=\n"
    "Quoted=\"spaced value \"\n"
    "Big=4294967297\n"
    "\n"
    "[ Second ]\n"
    "a=1\n"
    "b=2\n";

// The same key stands above the first header and inside A with different values, so a read from
// the wrong section shows.
const char* kTopKeys = "k=top\r\n[A]\r\nk=v\r\n";
// Section A holds a comment, a line without '=' and a blank line between two keys; B exists but is
// empty, which must differ from a section that is missing.
const char* kLonelyLine = "[A]\r\nk=v\r\n; note\r\n  lonely  \r\n\r\nj = w\r\n[B]\r\n";

TEST_F(IniFileTest, StringReadsFollowTheProfileRules) {
    // A null key lists the keys; wholeSection reads with getSection. Lists are
    // given without their final NUL.
    struct Case {
        const char* content;
        const char* section;
        const char* key;
        const char* def;
        // A view with an explicit length where the result is a list, since a plain C string would
        // end at the first embedded NUL.
        std::string_view expected;
        bool wholeSection = false;
    } cases[] = {
        {kSample, "General", "Name", "x", "Quindle Manager"},
        {kSample, "GENERAL", "name", "x", "Quindle Manager"},
        {kSample, "second", "B", "x", "2"},
        {kSample, "General", "Empty", "x", ""},
        {kSample, "General", "Quoted", "x", "spaced value "},
        {kSample, "General", "Missing", "dflt  ", "dflt"},  // trailing blanks of a default go
        {kSample, "General", "Missing", nullptr, ""},
        {kSample, "Nowhere", "Name", "d", "d"},
        {kTopKeys, "", "k", "dflt", "top"},  // keys above the first header
        {kTopKeys, "A", "k", "dflt", "v"},
        {kTopKeys, "", nullptr, nullptr, std::string_view("k\0", 2)},
        {kTopKeys, "", nullptr, nullptr, std::string_view("k=top\0", 6), true},
        {kSample, "Nowhere", nullptr, "dflt", "dflt"},  // a key list of no section is the default
        {kSample, "Nowhere", nullptr, nullptr, ""},
        {kLonelyLine, "A", nullptr, "x", std::string_view("k\0j\0", 4)},
        {kLonelyLine, "A", nullptr, nullptr, std::string_view("k=v\0lonely\0j=w\0", 15), true},
        {kLonelyLine, "A", "lonely", "d", "d"},
        {kLonelyLine, "B", nullptr, "x", ""},
    };
    for (const Case& c : cases) {
        put(c.content);
        const std::string what = std::string(c.section) + "/" + (c.key ? c.key : "(null)");
        char buf[64];
        // Filled with a non-zero byte so that the check of buf[n] proves the call wrote the
        // terminator itself.
        std::memset(buf, '#', sizeof buf);
        const uint32_t n = c.wholeSection ? ini::getSection(c.section, buf, sizeof buf, f())
                                          : ini::getString(c.section, c.key, c.def, buf, sizeof buf, f());
        EXPECT_EQ(std::string_view(buf, n), c.expected) << what;
        EXPECT_EQ(buf[n], '\0') << what;
    }
    char buf[8];
    // A missing file acts like a missing key: the default "d" is copied and its length 1 returned.
    EXPECT_EQ(ini::getString("x", "y", "d", buf, sizeof buf, (dir_ + "/none.ini").c_str()), 1u);
    EXPECT_STREQ(buf, "d");
    put(kTopKeys);
    EXPECT_EQ(ini::getString("", "k", "dflt", file_), "top");
    EXPECT_EQ(ini::getSectionNames(file_), std::vector<std::string>{"A"});
}

TEST_F(IniFileTest, CutReadsReturnTheWindowsCounts) {
    put(kSample);
    char buf[6];
    EXPECT_EQ(ini::getString("General", "Name", "", buf, sizeof buf, f()), 5u);
    EXPECT_STREQ(buf, "Quind");
    // Size 1 has room for the NUL alone, so the count is 0 and the buffer still ends up as "".
    EXPECT_EQ(ini::getString("General", "Name", "", buf, 1, f()), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(ini::getString("General", "Name", "", nullptr, 10, f()), 0u);

    // Lists: NUL-separated, double-NUL-ended; a cut list keeps both NULs and
    // returns size - 2.
    char list[32];
    // "General" and "Second" with a NUL each make n = 8 + 7 = 15; comparing n + 1 bytes takes in
    // the NUL that ends the list.
    uint32_t n = ini::getSectionNames(list, sizeof list, f());
    EXPECT_EQ(std::string(list, n + 1), std::string("General\0Second\0\0", 16));
    EXPECT_EQ(list[n], '\0');
    // With 10 bytes the cut falls at 10 - 2 = 8, just after the NUL of "General"; the two bytes
    // left hold the closing NULs, and nothing of "Second" gets in.
    n = ini::getSectionNames(list, 10, f());
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(list, 10), std::string("General\0\0\0", 10));

    n = ini::getString("Second", nullptr, nullptr, list, sizeof list, f());
    EXPECT_EQ(std::string(list, n + 1), std::string("a\0b\0\0", 5));
    // Three bytes leave room for 3 - 2 = 1 character, "a", followed by both NULs.
    n = ini::getString("Second", nullptr, nullptr, list, 3, f());
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(std::string(list, 3), std::string("a\0\0", 3));

    n = ini::getSection("Second", list, sizeof list, f());
    EXPECT_EQ(std::string(list, n + 1), std::string("a=1\0b=2\0\0", 9));
}

// The default applies to a missing or empty value only: "abc" is neither, so it gives 0 and not 5.
// Digits stop at the first other character ("12abc" is 12, "0x10" is 0), and 4294967297 wraps to
// 1.
TEST_F(IniFileTest, IntegerReads) {
    put(kSample);
    struct Case {
        const char* key;
        int32_t def;
        int32_t expected;
    } cases[] = {
        {"Count", 5, -8}, {"Mixed", 5, 12}, {"Word", 5, 0},  {"Empty", 5, 5},
        {"Missing", 7, 7}, {"Big", 5, 1},   {"Name", 5, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ini::getInt("general", c.key, c.def, f()), c.expected) << c.key;
    EXPECT_EQ(ini::parseInt("+17"), 17);
    EXPECT_EQ(ini::parseInt("-2147483648"), INT32_MIN);
    EXPECT_EQ(ini::parseInt("4294967295"), -1);
    EXPECT_EQ(ini::parseInt("0x10"), 0);
}

TEST_F(IniFileTest, WritesKeepTheRestOfTheFile) {
    put("; top\r\n[A]\r\nx=1\r\n; note in A\r\ny = 2\r\n\r\n[B]\r\nz=3\r\n");
    EXPECT_TRUE(ini::writeString("a", "Y", "20", f()));  // in place, spelling of the file kept
    // The new key goes after y=20 but before the blank line that closes A, so the gap between
    // sections stays where it was.
    EXPECT_TRUE(ini::writeString("A", "new", "n", f()));  // appended at the end of A
    EXPECT_TRUE(ini::writeString("C", "k", "v", f()));    // new section at the end
    EXPECT_EQ(content(), "; top\r\n[A]\r\nx=1\r\n; note in A\r\ny=20\r\nnew=n\r\n\r\n[B]\r\nz=3\r\n[C]\r\nk=v\r\n");

    EXPECT_TRUE(ini::writeString("A", "x", nullptr, f()));  // delete a key
    EXPECT_TRUE(ini::writeString("b", nullptr, nullptr, f()));  // delete a section
    EXPECT_EQ(content(), "; top\r\n[A]\r\n; note in A\r\ny=20\r\nnew=n\r\n\r\n[C]\r\nk=v\r\n");
    EXPECT_TRUE(ini::writeString("Nope", "x", nullptr, f()));  // nothing to delete is no failure

    // The literal's own terminating NUL supplies the second NUL that ends the list. The note
    // inside A goes with the old body, while the blank line after it stays.
    EXPECT_TRUE(ini::writeSection("A", "p=1\0q=2\0", f()));
    EXPECT_EQ(content(), "; top\r\n[A]\r\np=1\r\nq=2\r\n\r\n[C]\r\nk=v\r\n");
    EXPECT_EQ(ini::getString("C", "k", "", file_), "v");
}

TEST_F(IniFileTest, SeveralKeysAtOnceLeaveTheFileAsWritesOneByOne) {
    // "New" and "new" are one key, so the later value must win. The last pair needs trimming and
    // has a line break in its value, which both ways of writing must treat alike.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"y", "20"}, {"New", "n"}, {"x", "1"}, {"new", "again"}, {" Spaced ", " v\r\n[T]"}};
    const struct {
        const char* section;
        const char* before;  // nullptr: no file yet
    } cases[] = {
        {"A", nullptr},
        {"A", ""},
        {"a", "; top\r\n[A]\r\nx=1\r\n; note\r\ny = 2\r\n\r\n[B]\r\nz=3\r\n"},
        {"B", "[A]\r\nx=1\r\n[B]\r\n"},
        {"", "k=top\r\n\r\n[A]\r\ny=v\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " over " + (c.before ? c.before : "no file"));
        const std::string single = dir_ + "/single.ini";
        // Both files go first, so that the case without a starting text really begins with no file
        // and nothing carries over from the case before.
        fs::remove(file_);
        fs::remove(single);
        if (c.before) {
            put(c.before);
            put(c.before, single);
        }
        for (const auto& [key, value] : keys) ASSERT_TRUE(ini::writeString(c.section, key, value, single));
        ASSERT_TRUE(ini::writeStrings(c.section, keys, file_));
        EXPECT_EQ(content(), content(single));
        EXPECT_EQ(ini::getString(c.section, "new", "", file_), "again");
    }

    // Nothing to change leaves the file as it is; a missing folder fails.
    struct stat before, after;
    ASSERT_EQ(::stat(f(), &before), 0);
    // Relies on the last case above having left y=20 and new=again in the section "". The spelling
    // NEW must not count as a change.
    EXPECT_TRUE(ini::writeStrings("", {{"y", "20"}, {"NEW", "again"}}, file_));
    ASSERT_EQ(::stat(f(), &after), 0);
    // A rewrite would rename a new file into place, so an unchanged inode proves that nothing was
    // written.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(ini::writeStrings("S", keys, dir_ + "/nofolder/x.ini"));
    EXPECT_FALSE(fs::exists(dir_ + "/nofolder"));
}

TEST_F(IniFileTest, WritesKeepTheKeysAboveTheFirstHeader) {
    put("k=top\r\n\r\n[A]\r\nk=v\r\n");
    EXPECT_TRUE(ini::writeString("A", "k", "w", f()));
    EXPECT_TRUE(ini::writeString("", "k", "top2", f()));  // in place
    EXPECT_TRUE(ini::writeString("", "new", "n", f()));   // before the blank line that ends it
    EXPECT_EQ(content(), "k=top2\r\nnew=n\r\n\r\n[A]\r\nk=w\r\n");
    EXPECT_TRUE(ini::deleteKey("", "k", file_));
    EXPECT_TRUE(ini::writeString("B", "x", "1", f()));
    EXPECT_EQ(content(), "new=n\r\n\r\n[A]\r\nk=w\r\n[B]\r\nx=1\r\n");
    EXPECT_TRUE(ini::writeSection("", "p=1\0q=2\0", f()));
    EXPECT_EQ(content(), "p=1\r\nq=2\r\n\r\n[A]\r\nk=w\r\n[B]\r\nx=1\r\n");
    // Deleting the section also takes the blank line that ended it, whereas replacing its body
    // just above kept that line.
    EXPECT_TRUE(ini::writeString("", nullptr, nullptr, f()));
    EXPECT_EQ(content(), "[A]\r\nk=w\r\n[B]\r\nx=1\r\n");
}

TEST_F(IniFileTest, WritingCreatesTheFileButNotItsFolder) {
    std::string fresh = dir_ + "/new.ini";
    EXPECT_TRUE(ini::writeString("S", "k", "v", fresh.c_str()));
    EXPECT_EQ(content(fresh), "[S]\r\nk=v\r\n");
    EXPECT_FALSE(ini::writeString("S", "k", "v", (dir_ + "/nofolder/x.ini").c_str()));
    // A value cannot start a line of its own.
    EXPECT_TRUE(ini::writeString("S", "k", "v\r\n[T]", fresh.c_str()));
    EXPECT_EQ(ini::getSectionNames(fresh), std::vector<std::string>{"S"});
}

TEST_F(IniFileTest, HighBytesSurviveReadAndWrite) {
    const std::string latin1 = "Ch\xE8que \xA7\xFF";
    put("[Code]\nLine=" + latin1 + "\n[\xC9t\xE9]\nk=1\n");
    EXPECT_EQ(ini::getString("Code", "Line", "", file_), latin1);
    EXPECT_EQ(ini::getString("\xC9t\xE9", "k", "", file_), "1");
    EXPECT_TRUE(ini::writeString("Code", "Other", latin1.c_str(), f()));
    // The input had bare LF; a write gives every line CR LF, even those it did not touch.
    EXPECT_EQ(content(), "[Code]\r\nLine=" + latin1 + "\r\nOther=" + latin1 + "\r\n[\xC9t\xE9]\r\nk=1\r\n");
}

TEST_F(IniFileTest, ReplacedFileIsReadAgainEvenWithEqualSizeAndTime) {
    // An old mtime lets the parse be cached; a replacement with the same size
    // and the same mtime differs only by its inode.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    put("[S]\nk=1\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, f(), old, 0), 0);
    EXPECT_EQ(ini::getInt("S", "k", 0, f()), 1);
    // The second read asks for an unchanged file, which the cached parse may answer.
    EXPECT_EQ(ini::getInt("S", "k", 0, f()), 1);

    std::string other = dir_ + "/other";
    put("[S]\nk=2\n", other);
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), old, 0), 0);
    ASSERT_EQ(::rename(other.c_str(), f()), 0);
    EXPECT_EQ(ini::getInt("S", "k", 0, f()), 2);

    // Same inode, same size, new mtime.
    put("[S]\nk=3\n");
    // put has just set the current time; an explicit one, a second after the cached one, leaves
    // the mtime as the only difference.
    const timespec later[2] = {{1000000001, 0}, {1000000001, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f(), later, 0), 0);
    EXPECT_EQ(ini::getInt("S", "k", 0, f()), 3);
}

// The document a write leaves in the cache reads as the file it wrote: a name
// with a line feed in it makes two lines of the file, and a file changed
// behind the library's back right after the write is read again.
TEST_F(IniFileTest, AWritesNextReadsFindTheFileAsWritten) {
    const struct {
        const char* section;
        const char* key;
    } cases[] = {{"S", "plain"}, {"S", "a\nb"}, {"T\n[U]", "k"}, {"S", "c\r\nd\re"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.section) + "/" + c.key));
        fs::remove(file_);
        ini::clearCache();
        ASSERT_TRUE(ini::writeString(c.section, c.key, "v", f()));
        // A second write starts from what the first one left, so a cached document that differs
        // from the file would be carried into the file here.
        ASSERT_TRUE(ini::writeString("Other", "x", "1", f()));
        // Flattens the whole file into section names followed by "section/key=value" entries, so
        // that one comparison covers names, order and values.
        const auto reads = [&] {
            std::vector<std::string> out = ini::getSectionNames(file_);
            for (const std::string& section : ini::getSectionNames(file_))
                for (const std::string& key : ini::getKeyNames(section, file_))
                    out.push_back(section + "/" + key + "=" + ini::getString(section, key, "-", file_));
            return out;
        };
        const std::vector<std::string> afterWrite = reads();
        ini::clearCache();
        EXPECT_EQ(afterWrite, reads());
    }

    ASSERT_TRUE(ini::writeString("S", "k", "1", f()));
    put("[S]\r\nk=2\r\n[Other]\r\nx=1\r\n");  // the same size, within the same tick
    EXPECT_EQ(ini::getInt("S", "k", 0, f()), 2);
    // The write must start from the text put there by hand: k=2 has to survive, not the k=1 the
    // library wrote earlier.
    ASSERT_TRUE(ini::writeString("S", "j", "3", f()));
    EXPECT_EQ(content(), "[S]\r\nk=2\r\nj=3\r\n[Other]\r\nx=1\r\n");
}

TEST_F(IniFileTest, WritesKeepTheFileMode) {
    put("[S]\nk=1\n");
    // An unusual mode that a new file would not get from a common umask, so finding it afterwards
    // shows it was carried over to the replacement.
    ASSERT_EQ(::chmod(f(), 0604), 0);
    EXPECT_TRUE(ini::writeString("S", "k", "2", f()));
    struct stat st;
    ASSERT_EQ(::stat(f(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
}

// Each thread counts its own key up to 200. A write built on a copy read before the other thread's
// last replacement would put that key back to an older number.
TEST_F(IniFileTest, ThreadsWritingOneFileLoseNothing) {
    constexpr int kRounds = 200;
    auto writer = [&](const char* key) {
        for (int i = 1; i <= kRounds; ++i) ini::writeString("S", key, std::to_string(i).c_str(), f());
    };
    std::thread a(writer, "A"), b(writer, "B");
    a.join();
    b.join();
    EXPECT_EQ(ini::getInt("S", "A", 0, f()), kRounds);
    EXPECT_EQ(ini::getInt("S", "B", 0, f()), kRounds);
}

TEST_F(IniFileTest, TwoProcessesWritingOneFileLoseNothing) {
    constexpr int kRounds = 1000;
    pid_t children[2];
    const char* keys[2] = {"First", "Second"};
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        // The child leaves through _exit, so it runs neither the fixture's TearDown, which would
        // delete the folder under its sibling, nor the exit handlers inherited from the parent.
        if (children[c] == 0) {
            bool ok = true;
            for (int i = 1; i <= kRounds; ++i) {
                // Every write must find a complete file to change.
                ok = ini::writeString("Shared", keys[c], std::to_string(i).c_str(), f()) && ok;
                // The call stands before "&& ok", so writing goes on after a failure while the
                // failure is still remembered. This second section, private to the child, makes
                // the two processes change different parts of the file as well as a shared one.
                ok = ini::writeString(keys[c], "Round", std::to_string(i).c_str(), f()) && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal fails here too, as WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(ini::getInt("Shared", "First", 0, f()), kRounds);
    EXPECT_EQ(ini::getInt("Shared", "Second", 0, f()), kRounds);
    EXPECT_EQ(ini::getInt("First", "Round", 0, f()), kRounds);
    EXPECT_EQ(ini::getInt("Second", "Round", 0, f()), kRounds);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
