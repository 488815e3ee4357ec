// A network scanner through ZQ: the real Prandek over KVOMgr, inviting the
// simulated network scanner of this process on loopback, which connects back,
// powers up, gets ready and feeds documents.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "managers/network/scanner_protocol.h"
#include "managers/storage/storage_layouts.h"
#include "platform/debug_output.h"
#include "platform/file_system_fault.h"
#include "platform/ini_file.h"
#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "sim/documents/document.h"
#include "sim/network_scanner/network_scanner.h"
#include "tests/network_session.h"
#include "zq/zq.h"

namespace netflow {

namespace fs = std::filesystem;
namespace rq = kvomgr::rq;
using namespace std::chrono_literals;

// What the application saw, in order. The callbacks carry no context.
struct Seen {
    // The callback's name, and the key by which the tests count, wait and filter.
    std::string name;
    int32_t value = 0;   // DevicesFitted, DocCompleteDevInfo, Alert ...
    int32_t value2 = 0;  // NumPockets, AppDocDIN ...
    // The document's number for DocReadComplete and DocImageComplete. The DocComplete callback
    // stores the pocket here instead, since its two values are taken by the status and the DIN.
    int32_t docId = 0;
    std::string text;  // code line, exception code
    // Copies of the image bytes, made inside the callback. Empty means that the event brought no
    // image for that side.
    std::vector<uint8_t> front, rear;
};

class Recorder {
public:
    // A single instance, which the plain callback functions can reach without a context. The tests
    // share it, so the fixture's SetUp resets it.
    static Recorder& get() {
        static Recorder r;
        return r;
    }
    // Takes the record by value and moves it in, so the image bytes are not copied again on the
    // way into the list.
    void add(Seen s) {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(std::move(s));
        changed_.notify_all();
    }
    // Returns a copy, so a test can go through the events while callbacks add more.
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }
    // Goes through all(), which takes the lock. It must not hold the lock itself, as the mutex
    // cannot be locked twice by one thread.
    std::vector<std::string> names() {
        std::vector<std::string> n;
        for (const Seen& s : all()) n.push_back(s.name);
        return n;
    }
    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const Seen& s : seen_) n += s.name == name;
        return n;
    }
    // Returns at once if enough such events are recorded since the last clear(), otherwise waits
    // until the limit. In a test with a reconnect the second Connected is therefore asked for as
    // times = 2.
    bool waitFor(const std::string& name, size_t times = 1, std::chrono::milliseconds limit = 30s) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            size_t n = 0;
            for (const Seen& s : seen_) n += s.name == name;
            return n >= times;
        });
    }
    // Empties the events but leaves pocket and endorseAhead as they are; SetUp resets those two.
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.clear();
    }
    // The pocket that the DocReadComplete callback asks for. SetUp sets it before the manager is
    // opened.
    int pocket = 2;
    // Atomic because a test sets it while the callbacks that read it may be running.
    std::atomic<bool> endorseAhead{false};

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

void note(const char* name) { Recorder::get().add({name}); }

// A null pointer or a size of zero or less gives an empty vector. The tests rely on that to tell
// which side an image event brought.
std::vector<uint8_t> copyImage(const void* at, int32_t size) {
    if (!at || size <= 0) return {};
    const auto* p = static_cast<const uint8_t*>(at);
    return std::vector<uint8_t>(p, p + size);
}

// Plays the application: it records what arrives and, for each document read, gives the answer
// that lets the scanner go on. Callbacks not set here stay null.
ZQCallbackTable callbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.Connected = [](PrandekHandle*) { note("Connected"); };
    t.Disconnected = [](PrandekHandle*) { note("Disconnected"); };
    // The configuration is read inside the callback, so the record holds the values of that moment
    // and not those the scanner brings later.
    t.PoweredUp = [](PrandekHandle* h) {
        Recorder::get().add({"PoweredUp", getZQcfgDevicesFitted(h), getZQcfgNumPockets(h)});
    };
    t.PoweredDown = [](PrandekHandle*) { note("PoweredDown"); };
    t.ReadyToProcess = [](PrandekHandle*) { note("ReadyToProcess"); };
    t.Idle = [](PrandekHandle*) { note("Idle"); };
    t.FlowStopped = [](PrandekHandle*) { note("FlowStopped"); };
    t.HopperEmpty = [](PrandekHandle*) { note("HopperEmpty"); };
    t.ExceptionInProgress = [](PrandekHandle* h) {
        char code[32] = {};
        // The buffer starts as zeros, so the text is empty and ended even if the getter writes
        // nothing.
        getZQepExceptionCode(h, code, sizeof code);
        Seen s{"ExceptionInProgress", getZQepSorterId(h)};
        s.text = code;
        Recorder::get().add(s);
    };
    t.ExceptionComplete = [](PrandekHandle*) { note("ExceptionComplete"); };
    t.Warning = [](PrandekHandle* h) { Recorder::get().add({"Warning", getZQwAlert(h)}); };
    t.DocReadComplete = [](PrandekHandle* h) {
        char line[128] = {};
        getZQrRdr1CodeLine(h, line, sizeof line);
        Seen s{"DocReadComplete", 0, 0, getZQrRdrDocId(h)};
        s.text = line;
        // Recorded before the document is processed, so this event stands in the list ahead of
        // those that its processing causes.
        Recorder::get().add(s);
        ZQDocAccept(h);
        setZQpStkPocket(h, static_cast<int16_t>(Recorder::get().pocket));
        // The DIN follows from the document's number: document 3 gets 1003. The tests find it
        // again in DocComplete, in the scanner's M_PROCESSDOC and in the stored records.
        setZQpAppDocDIN(h, 1000 + s.docId);
        setZQpImgOptions(h, 0x5);
        // Set while this document is being answered but meant for the one after it, so document 1
        // supplies NEXT1 for document 2.
        if (Recorder::get().endorseAhead) setZQnextEndRearLine1(h, ("NEXT" + std::to_string(s.docId)).c_str());
        // Comes last, because the pocket, the DIN, the options and the endorsement set above
        // belong to this call.
        ZQDocProcess(h);
    };
    t.DocImageComplete = [](PrandekHandle* h) {
        Seen s{"DocImageComplete", 0, 0, getZQimgDocId(h)};
        // The bytes are copied here, while the event is being handled, and are compared later by
        // the test's own thread.
        s.front = copyImage(getZQimg1FrontPtr(h), getZQimg1FrontSize(h));
        s.rear = copyImage(getZQimg1RearPtr(h), getZQimg1RearSize(h));
        Recorder::get().add(s);
    };
    t.DocComplete = [](PrandekHandle* h) {
        Seen s{"DocComplete", getZQcDocCompleteDevInfo(h), getZQcAppDocDIN(h)};
        // The docId field carries the pocket in this record.
        s.docId = getZQcStkPocket(h);
        Recorder::get().add(s);
    };
    return t;
}

// The same count gives the same documents, so a test can load one list and build a second one to
// compare with.
std::vector<sim::documents::DocumentSpec> modelDocuments(int count) {
    std::vector<sim::documents::DocumentSpec> docs;
    for (int i = 0; i < count; ++i) {
        char line[64];
        // Document 0 gets the line T111000025T 012345000U 0100, and the numbers rise by one with
        // each document. The text stays well below the 64 characters of the buffer.
        std::snprintf(line, sizeof line, "T%09dT %08d0U %04d", 111000025 + i, 1234500 + i, 100 + i);
        docs.push_back(sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque,
                                                    static_cast<uint32_t>(7 + i), line));
    }
    return docs;
}

std::string readFile(const fs::path& path) { return e2e::wholeFile(path); }

class NetworkScannerFlow : public e2e::NetworkSession {
protected:
    // What a failed wait for the scanner's connection shows: how far the
    // invitation went, and the end of the manager's trace (its listening
    // sockets, the invitation's answer).
    std::string whyNotConnected(const sim::net::SimulatedNetworkScanner& scanner) const {
        // Meant for the message of a failed wait: the right side of << on an ASSERT is evaluated
        // when it fails, so the trace is not read in a passing test.
        std::string text = "port " + std::to_string(port_) + ", invitations " +
                           std::to_string(scanner.httpRequests().size()) + ", connections " +
                           std::to_string(scanner.connections()) + ", trace ends:\n";
        const std::string trace = readFile(write_ / "traces" / "realtime.txt");
        size_t from = trace.size();
        // Steps back one line end at a time, at most 40 times. A line end at the very end of the
        // trace uses up the first step. Without a further line end the whole trace is taken.
        for (int lines = 0; lines < 40 && from > 0; ++lines) {
            const size_t nl = trace.rfind('\n', from - 1);
            if (nl == std::string::npos) {
                from = 0;
                break;
            }
            from = nl;
        }
        return text + trace.substr(from);
    }

    // The recorder outlives the single test, so its events and both of its settings are reset
    // here.
    void SetUp() override {
        NetworkSession::SetUp();
        Recorder::get().clear();
        Recorder::get().pocket = 2;
        Recorder::get().endorseAhead = false;
    }
    void open() { ASSERT_NO_FATAL_FAILURE(NetworkSession::open(callbacks())); }
    // Waits for PoweredUp and then for Connected, without checking their order. The first can come
    // long before the scanner has connected; the second needs the invitation to succeed, so it
    // gets the longer message.
    void powerUp() {
        ASSERT_NO_FATAL_FAILURE(invite());
        ASSERT_TRUE(Recorder::get().waitFor("PoweredUp"));
        ASSERT_TRUE(Recorder::get().waitFor("Connected")) << whyNotConnected(scanner_);
    }
    // The application's INI files for a ready-to-process.
    void appFiles(const std::string& imageIni = "[GENERAL]\nOUTPUTTYPE=0\n") {
        // Has to come after open(), because the three paths are set on the open handle, and before
        // ZQGoReadyToProcess, which is to use them.
        const fs::path files = root_ / "app";
        fs::create_directories(files);
        std::ofstream(files / "reader.ini") << "[GENERAL]\nRETURNDOCLENGTH=1\n";
        std::ofstream(files / "image.ini") << imageIni;
        std::ofstream(files / "endorser.ini") << "[MJEREAR]\nENDREARLINE1=PAID\n";
        setZQiRdrFontLoadPath(handle_, (files / "reader.ini").c_str());
        setZQiImgCarSetupFilePath(handle_, (files / "image.ini").c_str());
        setZQiEndFontSetup(handle_, (files / "endorser.ini").c_str());
    }
    void ready(const std::string& imageIni = "[GENERAL]\nOUTPUTTYPE=0\n") {
        appFiles(imageIni);
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        // The manager can give this answer before the scanner has anything, so the next line also
        // waits until the scanner itself received the method. After that the ready block is the
        // last of its methods.
        ASSERT_TRUE(Recorder::get().waitFor("ReadyToProcess"));
        ASSERT_TRUE(scanner_.waitForMethod(rq::M_READYTOPROCESS, 1, 10000));
    }
    // Counts what the scanner received up to now. To show that a method was not sent, ask after
    // one that was sent later.
    size_t methodCount(uint32_t id) {
        size_t n = 0;
        for (uint32_t m : scanner_.methodIds()) n += m == id;
        return n;
    }
};

TEST_F(NetworkScannerFlow, PowerUpInvitesTheScannerWhichConnectsBackAndPowersUp) {
    ASSERT_TRUE(scanner_.start());
    // The application reads the fitted devices in its PoweredUp callback: a
    // scanner connecting back at once could have replaced the fresh root's
    // defaults with its own before a busy host runs that callback.
    scanner_.setConnectBackDelay(2000);
    open();
    powerUp();
    // The snapshot is taken after both waits, so the first two entries are there and their order
    // can be checked, which powerUp() does not do.
    const std::vector<Seen> seen = Recorder::get().all();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "PoweredUp");
    EXPECT_EQ(seen[0].value, 0x24101);  // a fresh root: the defaults of the capabilities file
    EXPECT_EQ(seen[0].value2, 0);
    EXPECT_EQ(seen[1].name, "Connected");

    const std::vector<std::string> requests = scanner_.httpRequests();
    ASSERT_FALSE(requests.empty());
    // The request names the ports for the scanner: P for its events and P+4 for file transfers.
    const std::string P = std::to_string(port_);
    const std::string expected = "webdeviceservice.asp/rqcommcfgmsg?mgrip=127.0.0.1&rqeventport=" + P +
                                 "&rqfileioport=" + std::to_string(port_ + 4) + "&d=";
    // Found at position 0, so the request begins with the expected text; what follows &d= differs
    // from run to run and is not compared.
    EXPECT_EQ(requests[0].rfind(expected, 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("&ms="), std::string::npos);
    // One connection takes one M_POWERUP: a second one would mean a reconnect or a repeated
    // method.
    EXPECT_EQ(methodCount(rq::M_POWERUP), 1u);

    const std::string cfg = (write_ / "Quindle" / "HVE" / "QuindleCfg.ini").string();
    // By now the scanner has connected, so the file holds what it reported and no longer the
    // defaults that the PoweredUp callback saw.
    EXPECT_EQ(platform::ini::getInt("ACTUAL", "ProductLine", 0, cfg), 23);
    EXPECT_EQ(platform::ini::getInt("ACTUAL", "EndorserFitted", 0, cfg), 1);
    EXPECT_EQ(platform::ini::getInt("ACTUAL", "MachineType", 0, cfg), 8);
}

TEST_F(NetworkScannerFlow, TwentyDocumentsReachTheApplicationWithCodeLinesAndImages) {
    scanner_.loadHopper(modelDocuments(20));
    ASSERT_TRUE(scanner_.start());
    open();
    powerUp();
    ready();
    // ready() waited for M_READYTOPROCESS, so the last method the scanner holds is the block that
    // is measured here.
    ASSERT_EQ(scanner_.methods().back().size(), rq::ready::kBytes);
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(Recorder::get().waitFor("DocComplete", 20, 60s));
    ASSERT_TRUE(Recorder::get().waitFor("FlowStopped"));

    // Builds the list once more; it equals the one in the hopper, as the documents depend on the
    // count alone.
    const auto docs = modelDocuments(20);
    std::vector<std::string> lines;
    std::map<int, std::vector<uint8_t>> fronts, rears;
    std::vector<Seen> completes;
    for (const Seen& s : Recorder::get().all()) {
        if (s.name == "DocReadComplete") lines.push_back(s.text);
        if (s.name == "DocImageComplete") {
            // An image event may bring just one side. An empty side is skipped, so that it cannot
            // replace an image that came with another event.
            if (!s.front.empty()) fronts[s.docId] = s.front;
            if (!s.rear.empty()) rears[s.docId] = s.rear;
        }
        if (s.name == "DocComplete") completes.push_back(s);
    }
    ASSERT_EQ(lines.size(), 20u);
    // The lines are compared by position, so the documents have to be read in the order of the
    // hopper.
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(lines[i], docs[i].codeLine) << i;
    ASSERT_EQ(fronts.size(), 20u);
    for (const auto& [docId, bytes] : fronts) {
        EXPECT_EQ(bytes, scanner_.frontImageOf(static_cast<uint16_t>(docId))) << docId;
        ASSERT_GE(bytes.size(), 4u);
        // The letters II open a TIFF file whose numbers are stored with the low byte first.
        EXPECT_EQ(bytes[0], 'I');
        EXPECT_EQ(bytes[1], 'I');
        // A missing rear image fails here too: the index operator then adds an empty entry, which
        // differs from the image the scanner sent.
        EXPECT_EQ(rears[docId], scanner_.rearImageOf(static_cast<uint16_t>(docId))) << docId;
    }
    ASSERT_EQ(completes.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(completes[i].value, 0);
        // Completions come in order: the first carries 1001 and the last 1020.
        EXPECT_EQ(completes[i].value2, 1000 + static_cast<int>(i) + 1);
        EXPECT_EQ(completes[i].docId, 2);  // the document's pocket
    }
    // The scanner's view: each M_PROCESSDOC carries its DIN and pocket.
    int n = 0;
    for (const auto& m : scanner_.methods()) {
        // A method starts with its id in the first four bytes; the other methods are passed over.
        if (rq::get<uint32_t>(m.data(), 0) != rq::M_PROCESSDOC) continue;
        ++n;
        EXPECT_EQ(m.size(), 812u);
        // The counter was raised above, so the first M_PROCESSDOC has to carry 1001, the DIN that
        // the callback set for document 1. The pocket follows four bytes later.
        EXPECT_EQ(rq::get<int32_t>(m.data(), 548), 1000 + n);
        EXPECT_EQ(rq::get<int32_t>(m.data(), 552), 2);
    }
    EXPECT_EQ(n, 20);
    EXPECT_EQ(methodCount(rq::M_STARTFLOW), 1u);
}

}  // namespace netflow

namespace netflow {

// The debug texts of the libraries (the manager's console texts among them).
class DebugTexts {
public:
    // The sink holds this object's address until the destructor puts the former one back. Create
    // it before open() to catch the texts from the start.
    DebugTexts() {
        previous_ = platform::setDebugSink([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(lock_);
            texts_ += text;
        });
    }
    ~DebugTexts() { platform::setDebugSink(previous_); }
    // Sees what has been written up to now and does not wait, so ask after an event that follows
    // the text.
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_.find(text) != std::string::npos;
    }

private:
    std::mutex lock_;
    std::string texts_;
    platform::DebugSink previous_;
};

// The ids in the order received, for the message of a failed wait.
std::string methodList(const sim::net::SimulatedNetworkScanner& scanner) {
    std::string text = "the scanner received:";
    for (uint32_t id : scanner.methodIds()) text += " " + std::to_string(id);
    return text;
}

// The names from the first Disconnected on.
std::vector<std::string> fromDisconnect(const std::vector<std::string>& names, size_t back) {
    // Starts the given number of entries before the first Disconnected, or at the beginning if
    // there are fewer. With Disconnected at index 7 and back = 2 the result starts at index 5.
    // Without a Disconnected the whole list is returned.
    std::vector<std::string> tail;
    size_t at = 0;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == "Disconnected") {
            at = i;
            break;
        }
    const size_t start = at >= back ? at - back : 0;
    for (size_t i = start; i < names.size(); ++i) tail.push_back(names[i]);
    return tail;
}

TEST_F(NetworkScannerFlow, ABrokenOrStalledConnectionEndsOpenDocumentsAndComesBackToTheApplicationsState) {
    // The moments at which the connection is broken. Stalled is the one without a break: the
    // scanner falls silent and the manager has to notice it.
    enum class When { Idle, Ready, FlowingTwoRead, MidImage, StoppingFlow, Stalled };
    const struct {
        When when;
        const char* name;
    } cases[] = {
        {When::Idle, "idle"},
        {When::Ready, "ready"},
        {When::FlowingTwoRead, "flowing, two documents read"},
        {When::MidImage, "flowing, in the middle of an image"},
        {When::StoppingFlow, "stopping the flow"},
        {When::Stalled, "stalled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scanner for each case, so its counts of methods and connections start at zero
        // and no armed drop is carried over.
        sim::net::SimulatedNetworkScanner scanner;
        scanner.loadHopper(modelDocuments(6));
        ASSERT_TRUE(scanner.start());
        // Cleared before the manager opens, so the first Connected of this case counts as 1 and
        // the one after the break as 2.
        Recorder::get().clear();
        open();
        ASSERT_NO_FATAL_FAILURE(invite(scanner));
        ASSERT_TRUE(Recorder::get().waitFor("Connected")) << whyNotConnected(scanner);
        std::vector<std::string> expected;
        switch (c.when) {
        case When::Idle:
            scanner.dropNow();
            expected = {"Disconnected", "Connected"};
            break;
        case When::Stalled:
            // Nothing is closed here; the Disconnected has to come from the manager finding the
            // scanner silent, within the 20 seconds allowed below.
            scanner.setStalled(true);
            expected = {"Disconnected", "Connected"};
            break;
        case When::Ready:
            appFiles();
            ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
            ASSERT_TRUE(Recorder::get().waitFor("ReadyToProcess"));
            ASSERT_TRUE(scanner.waitForMethod(rq::M_READYTOPROCESS, 1, 10000));
            scanner.dropNow();
            expected = {"Disconnected", "Connected"};
            break;
        case When::FlowingTwoRead:
        case When::MidImage:
            appFiles();
            ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
            ASSERT_TRUE(Recorder::get().waitFor("ReadyToProcess"));
            if (c.when == When::FlowingTwoRead) {
                // Ten is more than the six documents of the hopper, so no completion gets out
                // before the break and both documents read are still open.
                scanner.holdCompletions(10);
                // Documents are counted from 0 here, so 1 is the second one. The two open
                // documents account for the two DocComplete in the expected list.
                scanner.dropAtDocument(1, sim::net::DropPoint::AfterImages);
                expected = {"DocComplete", "DocComplete", "Disconnected", "Connected"};
            } else {
                // The break comes within the first document's image. The application still gets
                // its two image events and the completion before it hears of the Disconnected.
                scanner.dropAtDocument(0, sim::net::DropPoint::MidImage);
                expected = {"DocImageComplete", "DocImageComplete", "DocComplete", "Disconnected", "Connected"};
            }
            // The flow starts after the drop is armed, or the document meant for it could be past
            // already.
            ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
            break;
        case When::StoppingFlow:
            appFiles();
            ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
            ASSERT_TRUE(Recorder::get().waitFor("ReadyToProcess"));
            scanner.stallAfterDocuments(2);
            ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
            // Both documents have been handed to the scanner before the stop is sent, so the break
            // meets open documents as well as a stop without an answer.
            ASSERT_TRUE(scanner.waitForMethod(rq::M_PROCESSDOC, 2, 10000));
            ASSERT_EQ(ZQFlowStop(handle_), 0);
            ASSERT_TRUE(scanner.waitForMethod(rq::M_STOPFLOW, 1, 10000));
            scanner.dropNow();
            // The stop was asked for and is still reported, between the last completion and the
            // Disconnected.
            expected = {"DocComplete", "FlowStopped", "Disconnected", "Connected"};
            break;
        }
        ASSERT_TRUE(Recorder::get().waitFor("Disconnected", 1, 20s)) << methodList(scanner);
        // The Connected waited for at the beginning of the case is the first, so the return of the
        // scanner is the second.
        ASSERT_TRUE(Recorder::get().waitFor("Connected", 2, 20s)) << whyNotConnected(scanner);
        // What came from the first completion of an open document on.
        std::vector<std::string> names = Recorder::get().names();
        std::vector<std::string> tail;
        // The expected lists end with Disconnected and Connected, and what stands before them is
        // what the break has to complete. A list of five entries therefore looks back three.
        const size_t back = expected.size() - 2;
        tail = fromDisconnect(names, back);
        // Cuts off what the flow brings after the reconnect. The smaller of the two sizes is used
        // so that a short list is not filled up with empty names.
        tail.resize(std::min(tail.size(), expected.size()));
        EXPECT_EQ(tail, expected);
        for (const Seen& s : Recorder::get().all()) {
            if (s.name == "DocComplete" && (c.when == When::FlowingTwoRead || c.when == When::MidImage)) {
                // Completed by the break, or by the scanner after it came back.
                EXPECT_TRUE(s.value == 4 || s.value == 0) << s.value;
            }
            // The break came before the first document had a whole image, so its image events have
            // to come without bytes on both sides.
            if (s.name == "DocImageComplete" && c.when == When::MidImage && s.docId == 1) {
                EXPECT_TRUE(s.front.empty() && s.rear.empty());
            }
        }
        // Back in the application's state: the saved methods went out again, in order.
        ASSERT_TRUE(scanner.waitForMethod(rq::M_POWERUP, 2, 10000));
        // The first M_READYTOPROCESS was the application's; the second is the manager's, sent
        // after the reconnect without a new call.
        if (c.when == When::Ready) {
            ASSERT_TRUE(scanner.waitForMethod(rq::M_READYTOPROCESS, 2, 10000));
        }
        if (c.when == When::FlowingTwoRead || c.when == When::MidImage) {
            // The flow is started again in the same way. The remaining documents then run through,
            // and the flow ends with FlowStopped.
            ASSERT_TRUE(scanner.waitForMethod(rq::M_STARTFLOW, 2, 10000));
            ASSERT_TRUE(Recorder::get().waitFor("FlowStopped", 1, 30s));
        }
        // The next case opens a new session, so the manager is closed first and then its scanner.
        close();
        scanner.stop();
    }
}

}  // namespace netflow

namespace netflow {

// Builds a record of zeros with the id in its first four bytes. A payload of 0 means the size that
// the protocol gives for the id; an id without a positive size gets none. rawEvent(99, 4) has 8
// bytes.
std::vector<uint8_t> rawEvent(uint32_t id, size_t payload = 0) {
    const int size = rq::eventPayload(id);
    std::vector<uint8_t> e(4 + (payload ? payload : static_cast<size_t>(size > 0 ? size : 0)), 0);
    rq::put<uint32_t>(e.data(), 0, id);
    return e;
}

// Just the record's fixed part: the announced image bytes are not added. A caller that wants the
// stream to go on has to append exactly size1 of them.
std::vector<uint8_t> imageHeader(uint16_t docId, int32_t size1) {
    std::vector<uint8_t> e = rawEvent(rq::RQ_E_FRONTIMAGE);
    rq::put<uint16_t>(e.data(), rq::off::kImgDocId, docId);
    rq::put<int32_t>(e.data(), rq::off::kImgSize1, size1);
    return e;
}

TEST_F(NetworkScannerFlow, MalformedRecordsAreTracedAndEndTheConnectionOnlyWhenItCannotGoOn) {
    std::vector<uint8_t> longLine = rawEvent(rq::RQ_E_DOCREADCOMPLETE);
    rq::put<uint16_t>(longLine.data(), rq::off::kReadDocId, 500);
    // Fills the field to its last character, so the code line has no terminating zero of its own.
    std::memset(longLine.data() + rq::off::kReadLines, 'X', rq::off::kCodeLineChars);
    std::vector<uint8_t> unknownDone = rawEvent(rq::RQ_E_PROCESSDOCCOMPLETE);
    rq::put<uint16_t>(unknownDone.data(), rq::off::kDoneDocId, 999);
    std::vector<uint8_t> unknownImage = imageHeader(998, 10);
    // The ten announced bytes are sent along. The document is unknown, but the reader still has to
    // pass over its image to find the next record.
    unknownImage.resize(unknownImage.size() + 10, 0x55);
    // Past the first read's size: the image is read in growing steps, and the
    // next record starts right after its last byte.
    constexpr int32_t kSteppedImageBytes = 3 * 1024 * 1024 + 5;
    // The image has 3145733 bytes. The odd five at the end make the last step a partial one, and
    // reading too much or too little would shift the next record.
    std::vector<uint8_t> steppedImage = imageHeader(997, kSteppedImageBytes);
    steppedImage.resize(steppedImage.size() + kSteppedImageBytes, 0x66);
    // Two bytes of payload instead of the full one. The rest does not come, since the test drops
    // the connection right after it.
    std::vector<uint8_t> shortPayload = rawEvent(rq::RQ_E_READYTOPROCESS, 2);
    // The column ends separates the records after which the reader cannot tell where the next one
    // starts, or must not go on, from those whose content is wrong but whose length is right.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ends;
        const char* text;  // a debug text it leaves, or none
    } cases[] = {
        {"unknown id 99", rawEvent(99, 4), true, "WARNING: Rx'ed unknown event from scanner: (99)"},
        {"short payload", shortPayload, true, nullptr},
        {"hopper empty not enabled", rawEvent(rq::RQ_E_HOPPEREMPTY), true, nullptr},
        {"image size -1", imageHeader(1, -1), true, nullptr},
        {"image size 100 MiB", imageHeader(1, 100 * 1024 * 1024), true, nullptr},
        {"code line without its end", longLine, false, nullptr},
        {"completion of an unknown docId", unknownDone, false, "Can not find the docId=999 in the document list"},
        {"image of an unknown docId", unknownImage, false, "RQ_E_FRONTIMAGE: Can not find the docId=998"},
        {"image of 3 MiB of an unknown docId", steppedImage, false, "RQ_E_FRONTIMAGE: Can not find the docId=997"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::net::SimulatedNetworkScanner scanner;
        ASSERT_TRUE(scanner.start());
        Recorder::get().clear();
        // Declared before open() and separately for each case, so a text found belongs to this
        // record.
        DebugTexts texts;
        open();
        ASSERT_NO_FATAL_FAILURE(invite(scanner));
        ASSERT_TRUE(Recorder::get().waitFor("Connected")) << whyNotConnected(scanner);
        ASSERT_TRUE(scanner.sendRaw(c.bytes));
        if (std::string(c.name) == "short payload") scanner.dropNow();
        if (c.ends) {
            // The end of the connection is followed by a new one, so a bad record costs the
            // scanner its connection but not the session.
            ASSERT_TRUE(Recorder::get().waitFor("Disconnected", 1, 20s));
            ASSERT_TRUE(Recorder::get().waitFor("Connected", 2, 20s)) << whyNotConnected(scanner);
            EXPECT_TRUE(scanner.waitForConnections(2, 10000));
        } else {
            // A round trip after it: the connection went on.
            const uint8_t code[5] = {0, 0x80, 5, 0, 1};
            // The exception is sent behind the odd record on the same connection. That it is
            // understood shows that the reader stopped at the right byte.
            ASSERT_TRUE(scanner.sendException(code));
            ASSERT_TRUE(Recorder::get().waitFor("ExceptionComplete", 1, 10s));
            EXPECT_EQ(Recorder::get().count("Disconnected"), 0u);
            EXPECT_EQ(scanner.connections(), 1);
        }
        if (c.text) {
            EXPECT_TRUE(texts.contains(c.text)) << c.text;
        }
        if (std::string(c.name) == "code line without its end") {
            for (const Seen& s : Recorder::get().all()) {
                if (s.name == "DocReadComplete") {
                    // The line comes out with 95 characters: it is cut so that an end fits in, and
                    // nothing behind the field is read into it.
                    EXPECT_EQ(s.text, std::string(95, 'X'));
                }
            }
        }
        close();
        scanner.stop();
    }
}

TEST_F(NetworkScannerFlow, TheInvitationIsRepeatedWithGrowingWaitsAndReadsTheReplysPieces) {
    // Unavailable at first: the waits grow by half a second.
    scanner_.setHttpMode(sim::net::HttpMode::Unavailable);
    ASSERT_TRUE(scanner_.start());
    std::ofstream(root_ / "patch" / "DEVICE.INI") << "[TRACK]\nShutdownDelay21=100\n";
    open();
    ASSERT_NO_FATAL_FAILURE(invite(scanner_));
    ASSERT_TRUE(Recorder::get().waitFor("PoweredUp"));
    // Waits up to four seconds for three requests. With waits of 500 and 1000 ms between them the
    // third comes after about one and a half.
    for (int i = 0; i < 200 && scanner_.httpRequests().size() < 3; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GE(scanner_.httpRequests().size(), 3u);
    EXPECT_EQ(Recorder::get().count("Connected"), 0u);
    // An unquoted reply still counts: serial "999999999", product line 21.
    scanner_.setHttpMode(sim::net::HttpMode::Unquoted);
    ASSERT_TRUE(Recorder::get().waitFor("Connected", 1, 20s)) << whyNotConnected(scanner_);
    const std::string cfg = (write_ / "Quindle" / "HVE" / "QuindleCfg.ini").string();
    // The settings are cached in this process, and the manager changed the file meanwhile; without
    // this the comparison could be made with an old value.
    platform::ini::clearCache();
    EXPECT_EQ(platform::ini::getInt("ACTUAL", "ProductLine", 0, cfg), 21);
    // M_CLEARTRACK is not sent to a scanner of product line 21.
    ZQClearTrack(handle_);
    ready();
    ASSERT_EQ(ZQFlowStop(handle_), 0);  // nothing flows: answered at once
    ASSERT_TRUE(Recorder::get().waitFor("FlowStopped"));
    // ready() waited until the scanner had M_READYTOPROCESS, which was sent after ZQClearTrack was
    // called. An M_CLEARTRACK would have arrived before it, so the count of 0 is final.
    EXPECT_EQ(methodCount(rq::M_CLEARTRACK), 0u);
    EXPECT_EQ(methodCount(rq::M_STOPFLOW), 0u);
    close();
    const std::string trace = readFile(write_ / "traces" / "realtime.txt");
    size_t at = 0;
    // Each search goes on from where the last text was found, so the three waits have to stand in
    // the trace in growing order.
    for (const char* wait : {"Waiting 500ms.", "Waiting 1000ms.", "Waiting 1500ms."}) {
        at = trace.find(wait, at);
        ASSERT_NE(at, std::string::npos) << wait;
    }
    EXPECT_NE(trace.find("serial#: 999999999"), std::string::npos);
}

}  // namespace netflow

namespace netflow {

TEST_F(NetworkScannerFlow, ImagesOverTheirOwnConnectionsAndOnlyOneScannerAtATime) {
    // Written before open(), so that the manager has the two additional ports ready when it sends
    // the invitation.
    managerIni("UseSeperateFrontImageSocket=1\nUseSeperateRearImageSocket=1\n");
    scanner_.loadHopper(modelDocuments(4));
    ASSERT_TRUE(scanner_.start());
    DebugTexts texts;
    open();
    powerUp();
    const std::string request = scanner_.httpRequests().at(0);
    // The ports for the images are P+7 for the front and P+8 for the rear, and they stand directly
    // before the &d= part.
    EXPECT_NE(request.find("&rqfimgport=" + std::to_string(port_ + 7) + "&rqrimgport=" + std::to_string(port_ + 8) +
                           "&d="),
              std::string::npos)
        << request;
    // A second scanner connecting meanwhile is turned away; the first goes on.
    EXPECT_TRUE(scanner_.secondConnectionRefused(5000));
    // The refusal of the second scanner is looked for as a text, and the flow below then shows
    // that the first one still works.
    EXPECT_TRUE(texts.contains("Manager is in dedicated mode. Cannot service more than one scanner"));
    ready();
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(Recorder::get().waitFor("DocComplete", 4));
    ASSERT_TRUE(Recorder::get().waitFor("FlowStopped"));
    int images = 0;
    for (const Seen& s : Recorder::get().all()) {
        // Events that carry just a rear image are passed over; the fronts are compared under the
        // document's own number.
        if (s.name != "DocImageComplete" || s.front.empty()) continue;
        ++images;
        EXPECT_EQ(s.front, scanner_.frontImageOf(static_cast<uint16_t>(s.docId)));
    }
    // At least one event with a front image for each of the four documents.
    EXPECT_GE(images, 4);
    EXPECT_EQ(Recorder::get().count("Disconnected"), 0u);
}

TEST_F(NetworkScannerFlow, AnImageConnectionThatComesTooLateEndsTheConnection) {
    managerIni("UseSeperateFrontImageSocket=1\n");
    sim::net::ScannerOptions late;
    // The scanner opens its image connection 1500 ms late, which is longer than the manager waits
    // for it.
    late.imageConnectDelayMs = 1500;
    // A scanner of its own, because the options are given at construction and the fixture's
    // scanner already exists.
    sim::net::SimulatedNetworkScanner scanner(late);
    ASSERT_TRUE(scanner.start());
    open();
    ASSERT_NO_FATAL_FAILURE(invite(scanner));
    ASSERT_TRUE(Recorder::get().waitFor("PoweredUp"));
    ASSERT_TRUE(scanner.waitForConnections(1, 10000));
    // The scanner did connect, but without its image connection the session is not complete: the
    // application hears Disconnected without a Connected before it.
    ASSERT_TRUE(Recorder::get().waitFor("Disconnected", 1, 10s));
    EXPECT_EQ(Recorder::get().count("Connected"), 0u);
    close();
    scanner.stop();
    const std::string trace = readFile(write_ / "traces" / "realtime.txt");
    EXPECT_NE(trace.find("ERROR: Failed waiting for front image socket to connect."), std::string::npos);
}

}  // namespace netflow

namespace netflow {

TEST_F(NetworkScannerFlow, ExceptionsGoToTheErrorLogInkWarningsAndTheDumpHoldsTheManagersContent) {
    ASSERT_TRUE(scanner_.start());
    open();
    powerUp();
    // Ink past the limit, then back.
    ASSERT_TRUE(scanner_.sendStats(12, 500, 100));
    // The first numbers were 500 against a limit of 100. The test waits before it sends the next
    // ones, so the two changes cannot melt into one.
    ASSERT_TRUE(Recorder::get().waitFor("Warning"));
    ASSERT_TRUE(scanner_.sendStats(12, 50, 100));
    ASSERT_TRUE(Recorder::get().waitFor("Warning", 2));
    std::vector<int32_t> warnings;
    for (const Seen& s : Recorder::get().all())
        if (s.name == "Warning") warnings.push_back(s.value);
    // Alert 18 stands for the ink past its limit and 0 for its return below it, once each and in
    // that order.
    EXPECT_EQ(warnings, (std::vector<int32_t>{18, 0}));

    // The two codes differ in the third byte alone, 05 against 06; the first goes into the error
    // log and the second does not.
    const uint8_t logged[5] = {0x00, 0x80, 0x05, 0x00, 0x01};
    const uint8_t quiet[5] = {0x00, 0x80, 0x06, 0x00, 0x01};
    // The quiet code goes first. When both are complete, the line of the second one is in the log
    // and the absence of the first means something.
    ASSERT_TRUE(scanner_.sendException(quiet));
    ASSERT_TRUE(scanner_.sendException(logged));
    ASSERT_TRUE(Recorder::get().waitFor("ExceptionComplete", 2));
    std::vector<std::string> codes;
    for (const Seen& s : Recorder::get().all())
        if (s.name == "ExceptionInProgress") codes.push_back(s.text);
    EXPECT_EQ(codes.size(), 2u);
    const std::string log = readFile(write_ / "bin" / "MgrError.log");
    // The count of 12 is the first number given to sendStats above, so the line shows that the log
    // uses the scanner's latest figures.
    EXPECT_NE(log.find("Erc=00 80 05 00 01 ,, Life Doc Count= 12, SerialNumber=514615039\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Erc=00 80 06"), std::string::npos) << log;

    // A trace dump: the scanner names a file inside the write root and one outside.
    std::ofstream(write_ / "scanner_trace.txt") << "scanner's own trace\n";
    scanner_.setDumpFileName((write_ / "scanner_trace.txt").string());
    // Another part of the process asks for a dump through two named events: one requests it and
    // the other reports that it is written. Both are opened, not created, so the manager has to
    // run.
    platform::Handle done = platform::openEvent("Global\\DUMPTRACEEVENTDONE");
    platform::Handle request = platform::openEvent("Global\\DUMPTRACEEVENT");
    ASSERT_TRUE(done && request);
    platform::setEvent(request);
    // The dump is complete once this event is set; reading the file earlier could find a part of
    // it.
    ASSERT_EQ(platform::waitOne(done, 60000), platform::kWaitObject0);
    std::string newest;
    for (const auto& e : fs::directory_iterator(write_ / "traces"))
        if (e.path().filename().string().rfind("WManager", 0) == 0) newest = e.path().string();
    const std::string text = readFile(newest);
    EXPECT_NE(text.find(">>>>>>>>>>>>>>>>>> DeridezOdarud Manager Content <<<<<<<<<<<<<<<<<<<<<"), std::string::npos);
    // The head of the table, compared character for character, with its own line ends of two
    // characters.
    const std::string table =
        "******************IP Allocation Table***********************\r\n"
        "Next static or manual allocation request will scan entries starting at 0\r\n\r\n"
        "     IP Address       Serial #    Reserved  Used  Disconnected  Disconnect Time\r\n\r\n";
    EXPECT_NE(text.find(table), std::string::npos);
    EXPECT_NE(text.find("Scanner Controller Content"), std::string::npos);
    // The scanner's file was copied into the manager's dump, so one file holds both sides.
    EXPECT_NE(text.find("scanner's own trace"), std::string::npos);
    EXPECT_TRUE(scanner_.waitForMethod(rq::M_DUMPTRACE, 1, 1000));
}

}  // namespace netflow

namespace netflow {

TEST_F(NetworkScannerFlow, OneDocumentAheadTheEndorsementGoesOutWithTheDocumentBefore) {
    scanner_.loadHopper(modelDocuments(3));
    ASSERT_TRUE(scanner_.start());
    open();
    powerUp();
    // Set before ready(), so the option is in force when the application gets ready. The test then
    // expects M_STARTFLOW2, which carries an endorsement, in place of M_STARTFLOW.
    setZQiOptions(handle_, 4);
    ready();
    Recorder::get().endorseAhead = true;
    // The first document has none before it to carry its endorsement, so its text is given here
    // and goes out with the start of the flow.
    setZQnextEndRearLine1(handle_, "FIRST");
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(Recorder::get().waitFor("DocComplete", 3));
    std::vector<std::string> carried;
    // Collects the first rear line of each method that carries one, in the order received. The
    // text is read up to its terminating zero.
    for (const auto& m : scanner_.methods()) {
        const uint32_t id = rq::get<uint32_t>(m.data(), 0);
        if (id == rq::M_STARTFLOW2) {
            EXPECT_EQ(m.size(), 612u);
            carried.emplace_back(reinterpret_cast<const char*>(m.data() + rq::off::kFlow2Lines));
        }
        if (id == rq::M_PROCESSDOC) carried.emplace_back(reinterpret_cast<const char*>(m.data() + rq::off::kDocLines));
    }
    // FIRST is for document 1 and NEXT1, sent with document 1, is for document 2. NEXT3 goes out
    // with the last document although no fourth one follows.
    EXPECT_EQ(carried, (std::vector<std::string>{"FIRST", "NEXT1", "NEXT2", "NEXT3"}));
    EXPECT_EQ(methodCount(rq::M_STARTFLOW), 0u);
}

TEST_F(NetworkScannerFlow, TheManagerAnswersWhatTheScannerCannotAndReplaysItLater) {
    // The scanner runs but turns the invitation down, so the application can get ready while no
    // scanner is connected.
    scanner_.setHttpMode(sim::net::HttpMode::Unavailable);
    ASSERT_TRUE(scanner_.start());
    open();
    ASSERT_NO_FATAL_FAILURE(invite(scanner_));
    ASSERT_TRUE(Recorder::get().waitFor("PoweredUp"));
    appFiles();
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    // The short limit matters: the answer cannot come from the scanner, and the next line confirms
    // that it has not connected.
    ASSERT_TRUE(Recorder::get().waitFor("ReadyToProcess", 1, 5s));  // at once, from the manager
    EXPECT_EQ(scanner_.connections(), 0);
    scanner_.setHttpMode(sim::net::HttpMode::Normal);
    ASSERT_TRUE(Recorder::get().waitFor("Connected", 1, 20s)) << whyNotConnected(scanner_);
    ASSERT_TRUE(scanner_.waitForMethod(rq::M_READYTOPROCESS, 1, 10000));
    const std::vector<uint32_t> ids = scanner_.methodIds();
    ASSERT_GE(ids.size(), 2u);
    // M_POWERUP comes first on a new connection, and the saved M_READYTOPROCESS follows it.
    EXPECT_EQ(ids[0], rq::M_POWERUP);
    EXPECT_EQ(ids[1], rq::M_READYTOPROCESS);
    EXPECT_EQ(Recorder::get().count("ReadyToProcess"), 1u);  // the scanner's answer is not passed twice
    // In READY, a flow stop is answered by the manager.
    ASSERT_EQ(ZQFlowStop(handle_), 0);
    ASSERT_TRUE(Recorder::get().waitFor("FlowStopped"));
    EXPECT_EQ(methodCount(rq::M_STOPFLOW), 0u);
}

}  // namespace netflow

namespace netflow {

TEST_F(NetworkScannerFlow, AnApplicationFindsTheSimulatedScannerThroughTheSettingsFileAlone) {
    // A second base port, for the simulator that the child process runs; port_ is passed as well,
    // for the child's manager.
    const int scannerPort = e2e::freeNetworkBasePort();
    ASSERT_NE(scannerPort, 0);
    const fs::path settings = root_ / "settings.ini";
    // The settings file is all that tells the child to use a simulated scanner and on which port.
    // The stream is closed at the end of the statement, before the child is started.
    std::ofstream(settings) << "[SOFTWARE\\MIREVALE\\Quindle]\nNetworkScanner=sz:simulator\nNetworkSimulatorPort=dword:"
                            << scannerPort << "\n";
    // The variable stands in front of the command, so it holds for the child alone. The shell
    // splits the line at spaces, so the paths must not contain one.
    const std::string command = "ZQ_SETTINGS_FILE=" + settings.string() + " " + NETWORK_SETTINGS_APP + " " +
                                write_.string() + " " + std::to_string(scannerPort) + " " +
                                std::to_string(port_) + " 2>/dev/null";
    // The child's output is read to its end before pclose, so it cannot get stuck on a full pipe,
    // and the text is there for the message if its exit status is wrong.
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, child)) output += buffer;
    const int status = ::pclose(child);
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_EQ(output, "documents 25\n");
}

}  // namespace netflow

namespace netflow {

// Completions that arrive back to back are each handled, in their order.
TEST_F(NetworkScannerFlow, CompletionsArrivingBackToBackAreEachHandledInOrder) {
    scanner_.loadHopper(modelDocuments(7));
    // Holds completions back so that they arrive in groups. Seven is not a multiple of three, so
    // the last one stands outside a full group and still has to come.
    scanner_.holdCompletions(3);
    ASSERT_TRUE(scanner_.start());
    open();
    powerUp();
    ready();
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(Recorder::get().waitFor("DocComplete", 7, 60s));
    ASSERT_TRUE(Recorder::get().waitFor("FlowStopped"));
    std::vector<int32_t> dins;
    std::map<int, std::vector<uint8_t>> fronts;
    for (const Seen& s : Recorder::get().all()) {
        if (s.name == "DocComplete") {
            EXPECT_EQ(s.value, 0);
            dins.push_back(s.value2);
        }
        if (s.name == "DocImageComplete" && !s.front.empty()) fronts[s.docId] = s.front;
    }
    // Seven different DINs in rising order: a completion lost, handled twice or overtaken by
    // another would change the list.
    EXPECT_EQ(dins, (std::vector<int32_t>{1001, 1002, 1003, 1004, 1005, 1006, 1007}));
    // Each document also has its own front image, so the grouped completions did not cost one of
    // them its images.
    ASSERT_EQ(fronts.size(), 7u);
    for (const auto& [docId, bytes] : fronts) EXPECT_EQ(bytes, scanner_.frontImageOf(static_cast<uint16_t>(docId)));
}

}  // namespace netflow

namespace netflow {

// The dump keeps the last hundred documents processed.
TEST_F(NetworkScannerFlow, TheDumpHoldsTheLastHundredDocumentsOfAHundredAndOne) {
    // One document more than the dump keeps, so exactly the first has to have been pushed out.
    scanner_.loadHopper(modelDocuments(101));
    ASSERT_TRUE(scanner_.start());
    open();
    powerUp();
    ready();
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(Recorder::get().waitFor("DocComplete", 101, 180s));
    ASSERT_TRUE(Recorder::get().waitFor("FlowStopped"));
    platform::Handle done = platform::openEvent("Global\\DUMPTRACEEVENTDONE");
    platform::Handle request = platform::openEvent("Global\\DUMPTRACEEVENT");
    ASSERT_TRUE(done && request);
    // The request comes after FlowStopped, when the last document is in the list.
    platform::setEvent(request);
    ASSERT_EQ(platform::waitOne(done, 60000), platform::kWaitObject0);
    std::string newest;
    for (const auto& e : fs::directory_iterator(write_ / "traces"))
        if (e.path().filename().string().rfind("WManager", 0) == 0) newest = e.path().string();
    const std::string text = readFile(newest);
    // The closing bracket belongs to the search, or the entries of 10 to 19, 100 and 101 would
    // match as well.
    EXPECT_EQ(text.find("[ProcessedDocId=1]"), std::string::npos);
    size_t at = 0;
    // Documents 2 to 101 are the hundred that are kept.
    for (int docId = 2; docId <= 101; ++docId) {
        const std::string entry = "[ProcessedDocId=" + std::to_string(docId) + "]";
        // Searches from the start of the text, so an entry in the wrong place is still found, and
        // then fails the comparison of the positions instead of looking like a missing one.
        const size_t found = text.find(entry);
        ASSERT_NE(found, std::string::npos) << entry;
        EXPECT_GE(found, at) << entry;  // oldest first
        at = found;
    }
}

}  // namespace netflow

namespace netflow {

// The pixels of a TIFF as libtiff reads them, through a scratch file; empty
// when libtiff refuses it.
std::vector<uint32_t> netTiffPixels(const fs::path& scratch, const uint8_t* data, size_t size) {
    // The temporary stream is closed at the end of this statement, so libtiff finds the whole file
    // when it opens it.
    std::ofstream(scratch, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    TIFF* tif = TIFFOpen(scratch.c_str(), "r");
    if (tif == nullptr) return {};
    // Both start at zero, so a file without one of the sizes gives no pixels instead of a random
    // amount.
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // The width is widened before the multiplication, so the product is not cut to 32 bits.
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    const bool read = w != 0 && h != 0 && TIFFReadRGBAImage(tif, w, h, pixels.data(), 0) == 1;
    // Closed before the result is returned, whether the reading succeeded or not.
    TIFFClose(tif);
    return read ? pixels : std::vector<uint32_t>{};
}

// The network manager's storage: the scanned documents are archived in their
// group under the application's storage path as the USB manager archives
// them, and storage's answers reach the application.
class NetworkScannerStorage : public NetworkScannerFlow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(NetworkScannerFlow::SetUp());
        // A folder of the test's own takes the place of the drives, so D:\IMAGES ends up below it.
        // The former root is kept for TearDown.
        drive_ = root_ / "drive";
        fs::create_directories(drive_);
        previousRoot_ = platform::setDriveRoot(drive_.string());
    }
    // The manager is taken down before the file system and the drive root are put back, as it may
    // still write through them until then.
    void TearDown() override {
        NetworkScannerFlow::TearDown();
        platform::setFileSystem(nullptr);
        platform::setDriveRoot(previousRoot_);
    }
    // The storage path and the group's folder have to be set before ready(), which makes the
    // manager create the group's files from the image settings given here.
    void readyToStore() {
        ASSERT_EQ(setZQiImageStoragePath(handle_, "D:\\IMAGES"), 0);
        ASSERT_EQ(setZQiImgImageDirectory(handle_, "grp 01"), 0);
        ASSERT_NO_FATAL_FAILURE(
            ready("[GENERAL]\nOUTPUTTYPE=2\nRUNFILENAME=Batch7\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n"
                  "[FRONTIMG2]\nCOMPRESSIONTYPE=0\n[FRONTSNIP1]\nCOMPRESSIONTYPE=0\n[REARIMG1]\nCOMPRESSIONTYPE=2\n"
                  "[REARIMG2]\nCOMPRESSIONTYPE=0\n"));
    }
    // The names on disk differ from those given: the group "grp 01" becomes GRP01, and the run
    // file name Batch7 becomes BATCH7.
    std::string group(const char* name) { return e2e::wholeFile(drive_ / "IMAGES" / "GRP01" / name); }
    std::vector<storage::IdxRecord> records() {
        const std::string index = group("BATCH7.IDX");
        EXPECT_EQ(index.size() % 512, 0u);
        std::vector<storage::IdxRecord> out;
        // The first 512 bytes are the file's head and are skipped. A group of three documents has
        // 2048 bytes, with records at 512, 1024 and 1536.
        for (size_t at = 512; at + 512 <= index.size(); at += 512) {
            storage::IdxRecord record;
            // Copied into a record of its own, because the text's bytes need not be aligned for
            // the record's numbers.
            std::memcpy(&record, &index[at], sizeof record);
            // The checksum is computed again from the copied record and compared with the one
            // stored in it.
            EXPECT_EQ(static_cast<uint16_t>(record.check), storage::recordChecksum(&record)) << at;
            out.push_back(record);
        }
        return out;
    }
    // A part cut out of its group file holds the pixels the scanner sent.
    void expectPart(const std::string& file, uint32_t offset, uint32_t length, const std::vector<uint8_t>& sent) {
        ASSERT_GT(length, 0u);
        // The offset is widened before the length is added, so two large 32-bit values cannot wrap
        // round to a small sum.
        ASSERT_LE(static_cast<size_t>(offset) + length, file.size());
        // Compares the decoded pixels and not the bytes, so the stored part may be encoded in
        // another way than the one sent.
        const auto stored = netTiffPixels(root_ / "part.tif", reinterpret_cast<const uint8_t*>(file.data()) + offset,
                                          length);
        const auto wanted = netTiffPixels(root_ / "sent.tif", sent.data(), sent.size());
        // Both have to be readable: two images that libtiff refuses would give two empty lists,
        // and these are equal.
        ASSERT_FALSE(stored.empty());
        ASSERT_FALSE(wanted.empty());
        // The comparison is made outside the macro, so a failure does not print the two long
        // lists.
        EXPECT_TRUE(stored == wanted);
    }

    fs::path drive_;
    std::string previousRoot_;
};

TEST_F(NetworkScannerStorage, EachDocumentIsStoredOnceWithTheScannersImages) {
    scanner_.loadHopper(modelDocuments(3));
    ASSERT_TRUE(scanner_.start());
    open();
    powerUp();
    ASSERT_NO_FATAL_FAILURE(readyToStore());
    // Getting ready has created the group's three files, each with its head of 512 bytes and no
    // document yet.
    for (const char* name : {"BATCH7.FIM", "BATCH7.RIM", "BATCH7.IDX"}) EXPECT_EQ(group(name).size(), 512u) << name;
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(Recorder::get().waitFor("DocComplete", 3));
    ASSERT_TRUE(Recorder::get().waitFor("FlowStopped"));
    EXPECT_EQ(Recorder::get().count("ExceptionInProgress"), 0u);

    const auto stored = records();
    ASSERT_EQ(stored.size(), 3u);
    const std::string front = group("BATCH7.FIM"), rear = group("BATCH7.RIM");
    // Starts with the head and adds the length of each part that a record names, for the
    // comparison with the files' sizes below.
    size_t frontBytes = 512, rearBytes = 512;
    for (size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        const storage::IdxRecord& r = stored[i];
        const auto docId = static_cast<uint16_t>(i + 1);
        // Records stand in the order of the documents, so the record at index 0 has to carry the
        // DIN 1001.
        EXPECT_EQ(static_cast<uint32_t>(r.din), 1000u + docId);
        EXPECT_EQ(r.front1Present, 1);
        EXPECT_EQ(r.rear1Present, 1);
        // The record tells where the part lies in its group file, so a wrong offset or length
        // fails here even if the image itself was written.
        expectPart(front, r.front1Offset, r.front1Length, scanner_.frontImageOf(docId));
        expectPart(rear, r.rear1Offset, r.rear1Length, scanner_.rearImageOf(docId));
        frontBytes += r.front1Length;
        rearBytes += r.rear1Length;
    }
    // Nothing but the records' parts: no document went in twice.
    EXPECT_EQ(front.size(), frontBytes);
    EXPECT_EQ(rear.size(), rearBytes);
}

TEST_F(NetworkScannerStorage, StorageAnswersReachTheApplication) {
    // One storage failure and the three ways in which the application can hear of it: a warning,
    // an exception or the status of the completion.
    struct Case {
        const char* name;
        std::function<void(platform::FaultInjectingFileSystem&)> arrange;
        int32_t alert;             // E_WARNING's code, 0 for none
        const char* exception;     // the exception's code, empty for none
        int32_t completionStatus;  // the completion's status
    };
    // A full disk gives the warning 25 while the document still completes with status 0. A write
    // error gives no warning, but an exception and the status 0x40.
    const Case cases[] = {
        {"disk full", [](auto& f) { f.setWriteBudget(100); }, 25, "", 0},
        {"a write error", [](auto& f) { f.failOperation(platform::FileOperation::Write, 5, 100); }, 0, "0101010101",
         0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::net::SimulatedNetworkScanner scanner;
        scanner.loadHopper(modelDocuments(1));
        ASSERT_TRUE(scanner.start());
        Recorder::get().clear();
        open();
        ASSERT_NO_FATAL_FAILURE(invite(scanner));
        ASSERT_TRUE(Recorder::get().waitFor("Connected")) << whyNotConnected(scanner);
        ASSERT_EQ(setZQiImageStoragePath(handle_, "D:\\IMAGES"), 0);
        ASSERT_EQ(setZQiImgImageDirectory(handle_, "grp 01"), 0);
        appFiles("[GENERAL]\nOUTPUTTYPE=2\nRUNFILENAME=Batch7\n200DPI=1\n[FRONTIMG2]\nCOMPRESSIONTYPE=0\n"
                 "[FRONTSNIP1]\nCOMPRESSIONTYPE=0\n[REARIMG2]\nCOMPRESSIONTYPE=0\n");
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(Recorder::get().waitFor("ReadyToProcess"));
        ASSERT_TRUE(scanner.waitForMethod(rq::M_READYTOPROCESS, 1, 10000));

        // Put in place after the scanner is ready, so the group's files were created normally and
        // the failures meet the writing of the document.
        platform::FaultInjectingFileSystem files;
        c.arrange(files);
        platform::setFileSystem(&files);
        ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
        ASSERT_TRUE(Recorder::get().waitFor("DocComplete"));
        ASSERT_TRUE(Recorder::get().waitFor("FlowStopped"));
        // The manager holds the address of a local object, so the real file system has to be back
        // before the object leaves its scope, and also before close().
        platform::setFileSystem(nullptr);
        // The status starts at -1, which neither case expects, so a missing completion cannot pass
        // for a good one.
        int32_t alert = 0, status = -1;
        std::string exception;
        for (const Seen& s : Recorder::get().all()) {
            if (s.name == "Warning") alert = s.value;
            if (s.name == "ExceptionInProgress") exception = s.text;
            if (s.name == "DocComplete") status = s.value;
        }
        EXPECT_EQ(alert, c.alert);
        EXPECT_EQ(exception, c.exception);
        EXPECT_EQ(status, c.completionStatus);
        close();
        scanner.stop();
        // The next case uses the same group name and must not find the files of this one.
        fs::remove_all(drive_ / "IMAGES");
    }
}

}  // namespace netflow

namespace netflow {

// The capabilities the scanner reports at power-up, as the manager writes
// them into [ACTUAL] of the capabilities file, for two scanners.
TEST_F(NetworkScannerFlow, TheActualCapabilitiesOfTwoScannersEqualTheirGoldenFiles) {
    // The second scanner differs from the default in its serial number, its product line and its
    // number of pockets.
    sim::net::ScannerOptions other;
    other.serialNumber = "514612555";
    other.productLine = 21;
    other.stackerPockets = 2;
    const struct {
        const char* golden;
        sim::net::ScannerOptions options;
    } cases[] = {
        {"network_quindlecfg_actual_default.txt", sim::net::ScannerOptions{}},
        {"network_quindlecfg_actual_two_pockets.txt", other},
    };
    // Both product lines get their entry, because the file is written once for the two scanners.
    std::ofstream(root_ / "patch" / "DEVICE.INI") << "[TRACK]\nShutdownDelay21=0\nShutdownDelay23=0\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        // Removes the capabilities of the scanner before, so that a value left over from it cannot
        // hide one that is missing now.
        fs::remove_all(write_ / "Quindle");
        sim::net::SimulatedNetworkScanner scanner(c.options);
        ASSERT_TRUE(scanner.start());
        Recorder::get().clear();
        open();
        ASSERT_NO_FATAL_FAILURE(invite(scanner));
        ASSERT_TRUE(Recorder::get().waitFor("Connected")) << whyNotConnected(scanner);
        close();
        scanner.stop();
        // Read after close(), and put together again with plain line ends, so that the golden file
        // depends on the section's lines alone.
        std::string actual;
        for (const std::string& line : e2e::iniSectionLines(write_ / "Quindle" / "HVE" / "QuindleCfg.ini", "ACTUAL"))
            actual += line + "\n";
        e2e::expectGolden(c.golden, actual);
    }
}

// The block a scanner gets with M_READYTOPROCESS for fixed INI files; only
// the sounds folder names the write root.
TEST_F(NetworkScannerFlow, TheReadyBlockOfFixedIniFilesEqualsItsGoldenBlock) {
    ASSERT_TRUE(scanner_.start());
    open();
    powerUp();
    ready();
    // Nothing was sent to the scanner after ready(), so its last method is the block; the id in
    // its first four bytes is checked below.
    const std::vector<uint8_t> block = scanner_.methods().back();
    ASSERT_EQ(block.size(), rq::ready::kBytes);
    ASSERT_EQ(rq::get<uint32_t>(block.data(), 0), rq::M_READYTOPROCESS);
    constexpr size_t kSounds = 5634, kSoundsBytes = 260;
    // Reads the path up to its terminating zero. It is compared here, by itself, since it changes
    // with the write root of each run.
    const std::string sounds(reinterpret_cast<const char*>(&block[kSounds]));
    EXPECT_EQ(sounds, write_.string() + "\\Sounds\\");
    std::string fixed(block.begin(), block.end());
    // Blanks the whole field of 260 bytes at 5634, not just the path's length, so the rest of the
    // block can be compared byte for byte.
    std::fill_n(fixed.begin() + kSounds, kSoundsBytes, '\0');
    e2e::expectGolden("network_ready_block.bin", fixed);
}

}  // namespace netflow
