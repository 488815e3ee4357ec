// The network scanner's file transfer through ZQ: after ZQPowerUp the
// simulated scanner reads and writes files in the folder "bin" of the write
// root over P+1 and P+4 with its file-transfer client; nothing else can be
// reached, and no peer but the scanner is served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "managers/network/file_io_protocol.h"
#include "platform/debug_output.h"
#include "platform/event_log.h"
#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/timing.h"
#include "sim/network_scanner/file_transfer_client.h"
#include "sim/network_scanner/network_scanner.h"
#include "tests/network_session.h"
#include "zq/zq.h"

namespace netfile {

namespace fs = std::filesystem;
namespace fio = kvomgr::fileio;
using namespace std::chrono_literals;
using sim::net::FileReply;
using sim::net::FileTransferClient;

// What the application saw: the connection events only.
class Events {
public:
    // One recorder serves the whole process, because the callbacks are plain functions without a
    // context to find it by. What one test records would still be there in the next, so the
    // fixture's SetUp clears it.
    static Events& get() {
        static Events e;
        return e;
    }
    // Called from the library's callbacks while a test may be waiting, so the list changes under
    // the lock and the waiters are woken to count again.
    void add(const char* name) {
        std::lock_guard<std::mutex> guard(lock_);
        names_.emplace_back(name);
        changed_.notify_all();
    }
    // A snapshot of this moment. A count of 0 says that the event has not come so far, so tests
    // ask for it after something that would have come later.
    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const std::string& s : names_) n += s == name;
        return n;
    }
    // Counts from the last clear(), not from the call: an event already recorded satisfies the
    // wait at once, and waiting for a second PoweredUp takes times = 2. Returns false when the
    // limit passes first.
    bool waitFor(const std::string& name, size_t times = 1, std::chrono::milliseconds limit = 30s) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            size_t n = 0;
            for (const std::string& s : names_) n += s == name;
            return n >= times;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        names_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

// The braces leave the callbacks not set here null. The lambdas capture nothing, which is what
// lets them convert to the table's plain function pointers.
ZQCallbackTable transferCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.Connected = [](PrandekHandle*) { Events::get().add("Connected"); };
    t.Disconnected = [](PrandekHandle*) { Events::get().add("Disconnected"); };
    t.PoweredUp = [](PrandekHandle*) { Events::get().add("PoweredUp"); };
    t.PoweredDown = [](PrandekHandle*) { Events::get().add("PoweredDown"); };
    return t;
}

// The libraries' debug texts while it lives.
class DebugCapture {
public:
    // Both sinks hold this object's address, so it has to live as long as they are installed.
    // Create it before start() to catch what the manager says while it opens.
    DebugCapture() {
        previous_ = platform::setDebugSink([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(lock_);
            texts_ += text;
        });
        log_ = platform::setEventLogSink([this](const platform::EventLogEntry& entry) {
            std::lock_guard<std::mutex> guard(lock_);
            // The line end keeps neighbouring strings apart, so a search cannot match a text
            // formed from the end of one and the start of the next.
            for (const std::string& s : entry.strings) events_ += s + "\n";
        });
    }
    // Puts back the sinks found at construction, so captures have to end in the reverse order of
    // their creation.
    ~DebugCapture() {
        platform::setDebugSink(previous_);
        platform::setEventLogSink(log_);
    }
    // Returns a copy taken under the lock, since library threads may append while the test
    // searches it.
    std::string texts() {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }
    std::string events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }

private:
    std::mutex lock_;
    std::string texts_, events_;
    platform::DebugSink previous_;
    platform::EventLogSink log_;
};

std::string fileText(const fs::path& path) { return e2e::wholeFile(path); }

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Every file under root but the manager's own output (traces, status).
std::set<std::string> filesUnder(const fs::path& root) {
    // The iterator yields folders as well as files, so a new empty folder also changes the set. It
    // holds paths and no contents: a file overwritten in place has to be checked by its text.
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        // The parts are looked for in the whole path, root included, so a root that lies below
        // such a folder would give an empty set.
        if (p.find("/Traces") != std::string::npos || p.find("/traces") != std::string::npos ||
            p.find("/Quindle/") != std::string::npos)
            continue;
        files.insert(p);
    }
    return files;
}

// The names of the process's threads but Prandek's log thread.
std::multiset<std::string> processThreads() {
    // A multiset, because several threads can share a name and one left over among them must still
    // make a difference.
    std::multiset<std::string> names;
    // Linux lists one folder per thread here. A thread that ends between the listing and the
    // reading of its name leaves the name empty, and the empty name is counted, so a caller has to
    // look again before it trusts a difference.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "LogManager") names.insert(name);
    }
    return names;
}

// The probe is local to the call and sends no request: what counts is whether something accepts on
// the port.
bool canConnect(int port) {
    FileTransferClient probe("127.0.0.1", port);
    return probe.connected();
}

// A session whose callbacks go to Events, with helpers for the folder bin and for file-transfer
// clients. A test calls start(), puts its files and connects clients; the trace is read after
// close().
class NetworkFileTransfer : public e2e::NetworkSession {
protected:
    // A failed ASSERT in the base's SetUp leaves just that function, so the wrapper is needed to
    // stop here too.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(NetworkSession::SetUp());
        Events::get().clear();
        // The temporary stream is closed at the end of the statement, so the settings are complete
        // on disk before a test opens the manager. The stream creates no folder: patch has to
        // exist by now.
        std::ofstream(root_ / "patch" / "DEVICE.INI") << "[TRACK]\nShutdownDelay23=0\n";
    }
    // The base goes first, so the drive mapping stays in place until the session has been taken
    // down. It is then removed, or it would reach the next test of this process.
    void TearDown() override {
        NetworkSession::TearDown();
        if (!driveRoot_.empty()) ::unsetenv("ZQ_DRIVE_ROOT");
    }
    void open() { ASSERT_NO_FATAL_FAILURE(NetworkSession::open(transferCallbacks())); }
    // Waits for both events but does not check their order. The counts start at SetUp's clear(),
    // so this fits the first power-up of a test; a later one has to wait for a higher count.
    void powerUp() {
        ASSERT_NO_FATAL_FAILURE(invite());
        ASSERT_TRUE(Events::get().waitFor("PoweredUp"));
        ASSERT_TRUE(Events::get().waitFor("Connected"));
    }
    // The scanner is started before the manager opens, so that it is there when the invitation
    // goes out.
    void start() {
        ASSERT_TRUE(scanner_.start());
        open();
        powerUp();
    }
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns one. Callers therefore check the pointer themselves before they use it.
    std::unique_ptr<FileTransferClient> connectTo(bool p4) {
        std::unique_ptr<FileTransferClient> c = scanner_.openFileTransfer(p4);
        EXPECT_TRUE(c && c->connected());
        return c;
    }
    fs::path bin() const { return write_ / "bin"; }
    // Creates the missing folders and replaces a file that is already there, so a test can put the
    // same name again to reset it.
    void put(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The manager's trace, written out at close.
    std::string trace() { return fileText(platform::resolvePath(write_.string() + "\\Traces\\realtime.txt")); }
    // Drive letters map to this folder for the manager of this process.
    void mapDrivesTo(const fs::path& folder) {
        // Kept as a member because TearDown reads it: a text that is not empty means that the
        // variable was set and has to be removed.
        driveRoot_ = folder.string();
        ::setenv("ZQ_DRIVE_ROOT", driveRoot_.c_str(), 1);
    }

    // Empty as long as the test has not mapped the drives.
    std::string driveRoot_;
};

// The reply's fixed parts: the request's name bytes back, reserved zero.
void expectEcho(const FileReply& reply, const std::string& name) {
    // Builds the request's header a second time and compares the full name field, so the bytes
    // after the name's end have to come back unchanged as well.
    const fio::FileIoHeader sent = FileTransferClient::request(fio::kReadRequest, name);
    EXPECT_EQ(std::memcmp(reply.header.name, sent.name, sizeof sent.name), 0) << name;
    const uint8_t zero[fio::kReservedBytes] = {};
    EXPECT_EQ(std::memcmp(reply.header.reserved, zero, sizeof zero), 0) << name;
    // The cast hands EXPECT_EQ a temporary value and not a reference into the received header; the
    // other header fields are treated in the same way.
    EXPECT_EQ(static_cast<int>(reply.header.append), 0);
}

// Runs one table of requests over both ports and checks four things for each: the reply's header,
// its data, the file left on disk, and that nothing follows a reply without data.
TEST_F(NetworkFileTransfer, BothPortsReadAndWriteTheFilesOfTheFolderBin) {
    start();
    // The two lines take 16 bytes, so the file has 70016. That is past 65535: a size cut to 16
    // bits would come back as 4480 and fail the comparison.
    const std::string content = "[Scanner]\nKey=1\n" + std::string(70000, 'z');
    for (const bool p4 : {false, true}) {
        SCOPED_TRACE(p4 ? "P+4" : "P+1");
        // The files are put again for each port, because the first round changes them: grow.log
        // would otherwise start the second round with 12345678 and end it with 12345678678.
        put(bin() / "existing.dat", content);
        put(bin() / "empty.dat", "");
        put(bin() / "grow.log", "12345");
        put(bin() / "cfg" / "x.ini", "[a]\nb=1\n");
        // The first round creates new.dat, and it has to be absent again for the second. Removing
        // a file that does not exist is no error here.
        fs::remove(bin() / "new.dat");
        fs::remove(bin() / "missing.log");
        std::unique_ptr<FileTransferClient> client = connectTo(p4);
        ASSERT_TRUE(client);

        // The rows run in order on one connection, and the order matters for cfg\x.ini: the read
        // expects b=1 and the write after it leaves b=2. A reply carries opcode 2 for a read and 4
        // for a write, also when it reports an error.
        const struct {
            const char* name;
            bool write;
            bool append;
            std::string data;  // written
            int32_t opcode, error;
            std::string expected;  // the file's content afterwards (read data for reads)
            const char* file;      // the file under bin that must hold it, or none
        } cases[] = {
            {"existing.dat", false, false, "", 2, 0, content, "existing.dat"},
            {"EXISTING.DAT", false, false, "", 2, 0, content, "existing.dat"},
            {"missing.dat", false, false, "", 2, 2, "", nullptr},
            {"empty.dat", false, false, "", 2, 0, "", "empty.dat"},
            {"new.dat", true, false, "fresh bytes", 4, 0, "fresh bytes", "new.dat"},
            {"missing.log", true, true, "tail", 4, 2, "", nullptr},
            {"grow.log", true, true, "678", 4, 0, "12345678", "grow.log"},
            {"cfg\\x.ini", false, false, "", 2, 0, "[a]\nb=1\n", "cfg/x.ini"},
            {"cfg\\x.ini", true, false, "[a]\nb=2\n", 4, 0, "[a]\nb=2\n", "cfg/x.ini"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::optional<FileReply> reply =
                c.write ? client->write(c.name, bytesOf(c.data), c.append) : client->read(c.name);
            ASSERT_TRUE(reply);
            EXPECT_EQ(static_cast<int>(reply->header.opcode), c.opcode);
            EXPECT_EQ(static_cast<int>(reply->header.error), c.error);
            const int32_t size = reply->header.size;
            // The || binds before the ?, so a write or an error expects size 0 and a successful
            // read the length of the file: 8 for cfg\x.ini with its two lines of 4 bytes.
            EXPECT_EQ(size, c.write || c.error ? 0 : static_cast<int32_t>(c.expected.size()));
            if (!c.write && c.error == 0) {
                EXPECT_EQ(std::string(reply->data.begin(), reply->data.end()), c.expected);
            }
            expectEcho(*reply, c.name);
            // Compares the file under its name on disk. For EXISTING.DAT that is the lower-case
            // one, which shows that the request's case did not matter.
            if (c.file) {
                EXPECT_EQ(fileText(bin() / c.file), c.expected);
            }
            if (reply->data.empty()) {
                // Stray bytes here would be taken for the start of the next reply's header and
                // spoil the rows that follow.
                EXPECT_FALSE(client->anythingWithin(100));  // no data after the header
            }
        }
        // The append to a missing file was answered with error 2 and must not have created it on
        // the way.
        EXPECT_FALSE(fs::exists(bin() / "missing.log"));
        EXPECT_FALSE(fs::exists(bin() / "cfg" / "X.INI"));
    }
    close();
    const std::string text = trace();
    // The two searches differ right after READ_REQUEST, so neither can be satisfied by the other's
    // line.
    EXPECT_NE(text.find("RQFILEIO: RQ IpAddress 127.0.0.1 READ_REQUEST - The file to be opened for read is: "),
              std::string::npos);
    EXPECT_NE(text.find("RQFILEIO: RQ IpAddress 127.0.0.1 READ_REQUEST_2 : "), std::string::npos);
    EXPECT_NE(text.find("Reading File cfg\\x.ini from RQ.  File Size is 8"), std::string::npos);
}

TEST_F(NetworkFileTransfer, OnlyReadAndWriteRequestsAreServedAndTheConnectionGoesOn) {
    start();
    put(bin() / "a.dat", "alpha");
    for (const bool p4 : {false, true}) {
        SCOPED_TRACE(p4 ? "P+4" : "P+1");
        std::unique_ptr<FileTransferClient> client = connectTo(p4);
        ASSERT_TRUE(client);
        // Sends three headers in a row without reading. Their name differs from that of the read
        // that follows, so an answer to one of them would fail expectEcho as well as the
        // comparison of the data.
        for (int32_t opcode : {2, 4, 7}) ASSERT_TRUE(client->sendHeader(FileTransferClient::request(opcode, "bad")));
        // The first reply is that of the read: the others got none.
        const std::optional<FileReply> reply = client->read("a.dat");
        ASSERT_TRUE(reply);
        expectEcho(*reply, "a.dat");
        EXPECT_EQ(std::string(reply->data.begin(), reply->data.end()), "alpha");
    }
    close();
    EXPECT_NE(trace().find("FileIOService: From RQ IpAddress 127.0.0.1, Invalid Opcode 7 for File IO service"),
              std::string::npos);
}

TEST_F(NetworkFileTransfer, TheSecondPortClosesASilentConnectionAndCompletesAHeaderSentInPieces) {
    start();
    put(bin() / "a.dat", "alpha");
    std::unique_ptr<FileTransferClient> first = connectTo(false);
    std::unique_ptr<FileTransferClient> second = connectTo(true);
    std::unique_ptr<FileTransferClient> pieces = connectTo(true);
    ASSERT_TRUE(first && second && pieces);

    const fio::FileIoHeader request = FileTransferClient::request(fio::kReadRequest, "a.dat");
    const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
    // The pieces have 100, 100 and 127 bytes, together the 327 of the header. The pause after each
    // lets it arrive by itself, so the server has to keep what it has and wait for the rest.
    for (const auto& [from, to] : {std::pair{0, 100}, std::pair{100, 200}, std::pair{200, 327}}) {
        ASSERT_TRUE(pieces->send(bytes + from, static_cast<size_t>(to - from)));
        std::this_thread::sleep_for(300ms);
    }
    const std::optional<FileReply> reply = pieces->receiveReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->data.begin(), reply->data.end()), "alpha");

    // This connection has sent nothing since it was opened. The one on P+1 was opened before it
    // and has been silent for longer, so the read after this shows that the limit does not hold
    // there.
    EXPECT_TRUE(second->closedWithin(20000));
    // P+1 waits as long as the scanner is silent.
    const std::optional<FileReply> late = first->read("a.dat");
    ASSERT_TRUE(late);
    EXPECT_EQ(static_cast<int>(late->header.error), 0);
    close();
    const std::string text = trace();
    // The socket's number stands between the two texts and is not known, so the line is looked for
    // in two parts, the second from where the first was found.
    const size_t at = text.find("FileIOService: Socket ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(text.find(" closed or aborted by client 127.0.0.1. Error=", at), std::string::npos);
}

TEST_F(NetworkFileTransfer, NamesOutsideBinAndUnservableSizesAreRefusedAndTouchNothing) {
    mapDrivesTo(root_);
    start();
    put(bin() / "a.dat", "alpha");
    put(root_ / "canary.txt", "canary");
    const std::string managerIni = fileText(write_ / "Config" / "DeridezOdarudManager.ini");
    // 250 characters fit the name field of 260 bytes with their end, but not a path of 259 once
    // the folder stands in front.
    const std::string longName(250, 'n');
    // Fills the field to its last byte, so no place is left for the terminating zero.
    const std::string unended(fio::kNameBytes, 'u');
    // Taken after the session has started and the files are put, so later differences come from
    // the requests.
    const std::set<std::string> before = filesUnder(root_);

    // A refused name leaves the connection usable, while a size that cannot be served ends it
    // after the reply. The column closes tells which of the two a row expects.
    const struct {
        const char* label;
        std::string name;
        bool write;
        int32_t size;  // announced for a write (the data sent is this many bytes when served)
        int32_t error;
        bool closes;
    } cases[] = {
        {"a folder up", "..\\Config\\DeridezOdarudManager.ini", false, 0, 5, false},
        {"a folder up, written", "..\\Config\\DeridezOdarudManager.ini", true, 4, 5, false},
        {"up and out", "cfg\\..\\..\\x", true, 4, 5, false},
        {"a drive outside bin", "C:\\Windows\\win.ini", true, 4, 5, false},
        {"a drive outside bin, read", "C:\\canary.txt", false, 0, 5, false},
        {"an absolute name", "\\canary.txt", false, 0, 5, false},
        {"no end in 260 bytes", unended, false, 0, 123, false},
        {"a path past 259", longName, true, 4, 206, false},
        {"size -1", "b.dat", true, -1, 87, true},
        {"size 100 MiB", "b.dat", true, 100 * 1024 * 1024, 87, true},
    };
    for (const bool p4 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (p4 ? " on P+4" : " on P+1"));
            std::unique_ptr<FileTransferClient> client = connectTo(p4);
            ASSERT_TRUE(client);
            ASSERT_TRUE(client->sendHeader(
                FileTransferClient::request(c.write ? fio::kWriteRequest : fio::kReadRequest, c.name, c.size)));
            // The four announced bytes are sent although the name will be refused. For the two bad
            // sizes nothing is sent, as the connection ends with the reply.
            if (c.write && !c.closes) {
                ASSERT_TRUE(client->send("data", 4));
            }
            const std::optional<FileReply> reply = client->receiveReply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(static_cast<int>(reply->header.opcode), c.write ? 4 : 2);
            EXPECT_EQ(static_cast<int>(reply->header.error), c.error);
            EXPECT_EQ(static_cast<int>(reply->header.size), 0);
            if (c.closes) {
                EXPECT_TRUE(client->closedWithin(5000));
            } else {
                // A read on the same connection shows that the refused data was taken off the
                // stream; left there, the four bytes would be read as the start of this header.
                const std::optional<FileReply> next = client->read("a.dat");
                ASSERT_TRUE(next);
                EXPECT_EQ(std::string(next->data.begin(), next->data.end()), "alpha");
            }
        }
    }
    // The set finds files that were added or removed. The two comparisons after it cover the files
    // that a refused write could have changed in place.
    EXPECT_EQ(filesUnder(root_), before);
    EXPECT_EQ(fileText(root_ / "canary.txt"), "canary");
    EXPECT_EQ(fileText(write_ / "Config" / "DeridezOdarudManager.ini"), managerIni);

    // A drive path that the mapping puts under bin is served.
    std::unique_ptr<FileTransferClient> client = connectTo(true);
    // C: stands for root_, so this names root_/write/bin/drive.dat, with BIN matched regardless of
    // case. It runs after the comparison of the folders because it adds a file.
    const std::string inside = "C:\\write\\BIN\\drive.dat";
    const std::optional<FileReply> written = client->write(inside, bytesOf("on the drive"));
    ASSERT_TRUE(written);
    EXPECT_EQ(static_cast<int>(written->header.error), 0);
    EXPECT_EQ(fileText(bin() / "drive.dat"), "on the drive");
    close();
    EXPECT_NE(trace().find("FileIOService: From RQ IpAddress 127.0.0.1, refused the file name"), std::string::npos);
}

TEST_F(NetworkFileTransfer, OnlyTheScannerIsServedOnEveryPort) {
    DebugCapture capture;
    start();
    put(bin() / "a.dat", "alpha");
    // The offsets stand for the port that the scanner's own connection uses and for the two
    // file-transfer ports.
    for (const int offset : {0, 1, 4}) {
        SCOPED_TRACE(offset);
        // The third argument is the address the client connects from. Linux treats the whole of
        // 127.x.x.x as loopback, so the stranger needs no second interface.
        FileTransferClient stranger("127.0.0.1", port_ + offset, "127.0.0.2");
        // The connection is accepted first and closed afterwards, so connecting succeeds and the
        // refusal shows in the close.
        ASSERT_TRUE(stranger.connected());
        EXPECT_TRUE(stranger.closedWithin(5000));
        EXPECT_NE(capture.texts().find("Refused a connection from 127.0.0.2 on port " + std::to_string(port_ + offset)),
                  std::string::npos);
    }
    EXPECT_NE(capture.events().find("Refused a connection from 127.0.0.2"), std::string::npos);
    // The scanner goes on.
    std::unique_ptr<FileTransferClient> client = connectTo(true);
    const std::optional<FileReply> reply = client->read("a.dat");
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->data.begin(), reply->data.end()), "alpha");
    // Asked after a complete file transfer, so the refusals had time to do harm. One connection in
    // total means that the scanner did not have to come back.
    EXPECT_EQ(Events::get().count("Disconnected"), 0u);
    EXPECT_EQ(scanner_.connections(), 1);
}

TEST_F(NetworkFileTransfer, InUsbModeNoFileListenerRunsAndTheNetworkIsServed) {
    // Written before start(), so the manager finds it when it opens. That start() gets its
    // PoweredUp and Connected is the proof that the network is served all the same.
    managerIni("USBMode=1\n");
    start();
    EXPECT_FALSE(canConnect(port_ + 1));
    EXPECT_FALSE(canConnect(port_ + 4));
    close();
    const std::string text = trace();
    EXPECT_NE(text.find("FileIOService: USB Mode Started"), std::string::npos);
    EXPECT_NE(text.find("USBMode requested, but Quindle NDX does not support USB mode."), std::string::npos);
}

TEST_F(NetworkFileTransfer, ASecondPowerUpLeavesTheConnectionsAndFileTransfersKeepTheScannerAlive) {
    start();
    put(bin() / "a.dat", "alpha");
    std::unique_ptr<FileTransferClient> client = connectTo(false);
    ASSERT_TRUE(client && client->read("a.dat"));
    ASSERT_EQ(ZQPowerDown(handle_), 0);
    ASSERT_TRUE(Events::get().waitFor("PoweredDown"));
    ASSERT_EQ(ZQPowerUp(handle_), 0);
    // The first PoweredUp is the one start() waited for, so the second power-up is complete at a
    // count of 2. The client was opened before the power-down and goes on with its old connection.
    ASSERT_TRUE(Events::get().waitFor("PoweredUp", 2));
    const std::optional<FileReply> again = client->read("a.dat");
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(again->data.begin(), again->data.end()), "alpha");

    // From now on the scanner sends no event at all, not even the heartbeat's:
    // a file a second keeps it connected well past the heartbeat interval.
    scanner_.setStalled(true);
    // Thirteen reads with a second after each keep the scanner silent on its own connection for at
    // least 13 seconds.
    for (int second = 0; second < 13; ++second) {
        ASSERT_TRUE(client->read("a.dat")) << second;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(Events::get().count("Disconnected"), 0u);
    // Without them it is found gone.
    EXPECT_TRUE(Events::get().waitFor("Disconnected", 1, 20s));
}

TEST_F(NetworkFileTransfer, CloseEndsEveryConnectionAndACutWriteLeavesTheOldFile) {
    // A first thread of the process may start a runtime thread of its own
    // (a sanitizer's): it belongs to the baseline.
    std::thread([] {}).join();
    // Taken before start() and compared once close() and the scanner's stop() are through, so both
    // the manager's threads and those of the simulated scanner have to be gone.
    const std::multiset<std::string> threadsBefore = processThreads();
    put(bin() / "big.dat", "the old content");
    {
        DebugCapture capture;
        start();
        std::unique_ptr<FileTransferClient> idle = connectTo(false);
        std::unique_ptr<FileTransferClient> writing = connectTo(true);
        ASSERT_TRUE(idle && writing);
        ASSERT_TRUE(idle->read("big.dat"));
        // 10485760 bytes are announced and 5242880 sent, so the write is still waiting for its
        // second half when close() comes.
        const int32_t size = 10 * 1024 * 1024;
        ASSERT_TRUE(writing->sendHeader(FileTransferClient::request(fio::kWriteRequest, "big.dat", size)));
        const std::vector<uint8_t> half(static_cast<size_t>(size / 2), 0x5a);
        ASSERT_TRUE(writing->send(half.data(), half.size()));
        close();
        EXPECT_NE(capture.texts().find("CRQManager::shutdown() - CFileIOService::shutdown\n"), std::string::npos);
        EXPECT_TRUE(idle->closedWithin(2000));
        EXPECT_TRUE(writing->closedWithin(2000));
    }
    // The simulated scanner runs in this process, and its threads would otherwise be counted as
    // left over.
    scanner_.stop();
    std::multiset<std::string> threads = processThreads();
    // Looks up to 200 times with 10 ms between, about two seconds, since an ended thread can stay
    // in the list for a moment.
    for (int look = 0; look < 200 && threads != threadsBefore; ++look) {
        platform::sleepMs(10);
        threads = processThreads();
    }
    EXPECT_EQ(threads, threadsBefore);
    EXPECT_EQ(fileText(bin() / "big.dat"), "the old content");
    // Beside the old content, no file with .big.dat. inside its name may be left from the cut
    // write.
    for (const auto& e : fs::directory_iterator(bin())) {
        EXPECT_EQ(e.path().filename().string().find(".big.dat."), std::string::npos) << e.path();
    }
}

// The manager's own files of the scanner.
class NetworkScannerFiles : public NetworkFileTransfer {};

TEST_F(NetworkScannerFiles, TheErrorLogMovesToItsSecondFilePastTwoMebibytes) {
    // 2097142 dots and a line end make 2097143 bytes, 9 short of two mebibytes. The one line that
    // the exception adds is longer than that and takes the log past the limit.
    put(bin() / "MgrError.log", std::string(2 * 1024 * 1024 - 10, '.') + "\n");
    put(bin() / "MgrError2.log", "the older log\n");
    start();
    const uint8_t code[5] = {0x00, 0x80, 0x05, 0x00, 0x01};
    ASSERT_TRUE(scanner_.sendException(code));
    // The move happens in the manager after the exception arrives, so the test looks for up to
    // five seconds until the first file is gone.
    for (int look = 0; look < 500 && fs::exists(bin() / "MgrError.log"); ++look) platform::sleepMs(10);
    EXPECT_FALSE(fs::exists(bin() / "MgrError.log"));
    const std::string second = fileText(bin() / "MgrError2.log");
    EXPECT_GT(second.size(), 2u * 1024 * 1024);
    EXPECT_NE(second.find("Erc=00 80 05 00 01 ,, Life Doc Count= "), std::string::npos);
    // The second file was replaced by the full log: its older content is neither kept nor appended
    // to.
    EXPECT_EQ(second.find("the older log"), std::string::npos);
    // The next line starts a new log. The file appears before the line is in
    // it: the wait is for the line.
    ASSERT_TRUE(scanner_.sendException(code));
    std::string fresh;
    for (int look = 0; look < 2000; ++look) {
        fresh = fileText(bin() / "MgrError.log");
        if (fresh.find("Erc=00 80 05 00 01") != std::string::npos) break;
        platform::sleepMs(10);
    }
    EXPECT_NE(fresh.find("Erc=00 80 05 00 01"), std::string::npos) << fresh;
}

// The scanner names a file for each trace dump: only one inside the write
// root is collected, never one beside it under a longer name or outside.
TEST_F(NetworkScannerFiles, ATraceDumpCollectsOnlyTheScannersFilesInsideTheWriteRoot) {
    start();
    put(bin() / "scanner.txt", "inside the root\n");
    // The folder write2 begins with the same characters as write, so a plain comparison of the
    // paths' beginnings would take it for a part of the write root.
    put(root_ / "write2" / "secret.txt", "beside the root\n");
    put(root_ / "outside.txt", "outside the root\n");
    // The third path begins inside the write root, but its two steps up lead to root_/outside.txt.
    // The last row is the counterpart that has to be collected.
    const struct {
        fs::path file;
        bool collected;
    } cases[] = {
        {root_ / "write2" / "secret.txt", false},
        {root_ / "outside.txt", false},
        {write_ / "bin" / ".." / ".." / "outside.txt", false},
        {bin() / "scanner.txt", true},
    };
    // Both events are opened by name and not created here, so this has to come after start().
    platform::Handle done = platform::openEvent("Global\\DUMPTRACEEVENTDONE");
    platform::Handle request = platform::openEvent("Global\\DUMPTRACEEVENT");
    ASSERT_TRUE(done && request);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        // The name is set before the request, since the scanner gives it while the dump is being
        // made.
        scanner_.setDumpFileName(c.file.string());
        platform::setEvent(request);
        ASSERT_EQ(platform::waitOne(done, 60000), platform::kWaitObject0);
        // Picks the dump with the latest write time; on equal times the later entry of the listing
        // wins.
        fs::path newest;
        for (const auto& e : fs::directory_iterator(platform::resolvePath(write_.string() + "\\Traces")))
            if (e.path().filename().string().rfind("WManager", 0) == 0 &&
                (newest.empty() || fs::last_write_time(e.path()) >= fs::last_write_time(newest)))
                newest = e.path();
        ASSERT_FALSE(newest.empty());
        const std::string text = fileText(newest);
        const std::string content = fileText(c.file);
        EXPECT_EQ(text.find(content) != std::string::npos, c.collected);
        // Removes the dumps of this round, so that the next one cannot find an old file and judge
        // its text.
        for (const auto& e : fs::directory_iterator(newest.parent_path()))
            if (e.path().filename().string().rfind("WManager", 0) == 0) fs::remove(e.path());
    }
}

// Automatic flashing: the manager runs the flasher ("pomrel") from the
// installation folder when the scanner powers up, and tells the application
// of the connection only once it has ended.
class NetworkScannerFlasher : public NetworkFileTransfer {
protected:
    void SetUp() override {
        NetworkFileTransfer::SetUp();
        programs_ = root_ / "programs";
        fs::create_directories(programs_);
        fs::copy_file(ZQ_STANDIN_PROGRAM, programs_ / "pomrel");
        platform::setInstallationFolder(programs_.string() + "/");
        report_ = root_ / "flasher.txt";
        ::setenv("ZQ_STANDIN_REPORT", report_.c_str(), 1);
        managerIni("EnableAutoFlash=1\n");
    }
    void TearDown() override {
        // The session ends first, while the folder and the variables are still set; after that
        // they are reset for the tests that follow in this process.
        NetworkFileTransfer::TearDown();
        platform::setInstallationFolder("");
        ::unsetenv("ZQ_STANDIN_REPORT");
        ::unsetenv("ZQ_STANDIN_SLEEP_MS");
    }
    // The report file is the sign that the program runs. Waits up to ten seconds for it and
    // returns whether it came.
    bool flasherStarted() {
        for (int look = 0; look < 1000 && !fs::exists(report_); ++look) platform::sleepMs(10);
        return fs::exists(report_);
    }
    // Unlike start() it waits for no event: Connected is held back while the flasher runs, which
    // is what these tests look at.
    void powerUpOnly() {
        ASSERT_TRUE(scanner_.start());
        open();
        ASSERT_NO_FATAL_FAILURE(invite());
    }

    fs::path programs_, report_;
};

TEST_F(NetworkScannerFlasher, TheApplicationHearsOfTheConnectionOnlyOnceTheFlasherHasEnded) {
    ::setenv("ZQ_STANDIN_SLEEP_MS", "2000", 1);
    powerUpOnly();
    ASSERT_TRUE(flasherStarted());
    EXPECT_NE(fileText(report_).find("arg=-S"), std::string::npos);
    // Position 0 means that the report begins with this line, so the flasher ran in the folder
    // pomrel of the write root.
    EXPECT_EQ(fileText(report_).find("cwd=" + platform::resolvePath(write_.string() + "\\pomrel")), 0u);
    EXPECT_EQ(Events::get().count("Connected"), 0u);
    EXPECT_TRUE(Events::get().waitFor("Connected", 1, 20s));
}

TEST_F(NetworkScannerFlasher, CloseDuringAFlashEndsTheFlasherAndReturns) {
    DebugCapture capture;
    powerUpOnly();
    ASSERT_TRUE(flasherStarted());  // it would run a minute
    close();
    EXPECT_NE(capture.texts().find("Flash Level Up to Date"), std::string::npos);
    // Asked after close() has returned: ending the flasher early does not count as a finished
    // flash, and no Connected follows.
    EXPECT_EQ(Events::get().count("Connected"), 0u);
}

}  // namespace netfile
