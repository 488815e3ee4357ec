#include "platform/debug_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kEchoVariable = "ZQ_DEBUG_STDERR";

class DebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(kEchoVariable); }
    void TearDown() override {
        platform::setDebugSink({});
        ::unsetenv(kEchoVariable);
    }
};

TEST_F(DebugOutputTest, SinkReceivesTextsUntilRemoved) {
    std::vector<std::string> texts;
    EXPECT_FALSE(platform::setDebugSink([&texts](std::string_view text) {
        texts.emplace_back(text);
        platform::debugOutput("from inside the sink");  // must neither hang nor recurse
    }));
    platform::debugOutput("[Thread-1] ZQOpenHandleEx");
    platform::debugOutput("");
    EXPECT_TRUE(platform::setDebugSink({}));
    platform::debugOutput("after removal");
    EXPECT_EQ(texts, (std::vector<std::string>{"[Thread-1] ZQOpenHandleEx", ""}));
}

TEST_F(DebugOutputTest, PrintfTextsAreFormattedWhole) {
    std::vector<std::string> texts;
    platform::setDebugSink([&texts](std::string_view text) { texts.emplace_back(text); });
    const std::string longValue(5000, 'x');  // longer than any fixed line buffer
    platform::debugPrintf("A thread is created: the thread Id is %d\n", 42);
    platform::debugPrintf("%s|%s", longValue.c_str(), "end");
    platform::debugPrintf("%s", "");
    EXPECT_EQ(texts, (std::vector<std::string>{"A thread is created: the thread Id is 42\n", longValue + "|end", ""}));
}

TEST_F(DebugOutputTest, RemovedSinkIsNoLongerRunningWhileThreadsWrite) {
    constexpr int kThreads = 4;
    constexpr int kTextsPerThread = 2000;
    struct Capture {
        std::mutex lock;
        std::vector<std::string> texts;
    };
    auto capture = std::make_unique<Capture>();
    Capture* borrowed = capture.get();
    platform::setDebugSink([borrowed](std::string_view text) {
        std::lock_guard<std::mutex> guard(borrowed->lock);
        borrowed->texts.emplace_back(text);
    });

    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, &started] {
            started.fetch_add(1);
            for (int i = 0; i < kTextsPerThread; ++i) {
                platform::debugOutput("[Thread-" + std::to_string(t) + "] text " + std::to_string(i));
            }
        });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    // Freeing what the sink uses right after removing it must be safe (the
    // sanitizer build catches a late call).
    platform::setDebugSink({});
    for (const std::string& text : capture->texts) EXPECT_EQ(text.rfind("[Thread-", 0), 0u) << text;
    capture.reset();
    for (std::thread& writer : writers) writer.join();
}

TEST_F(DebugOutputTest, EchoesToStandardErrorOnlyWhenAsked) {
    struct Case {
        const char* value;  // nullptr: unset
        bool echoed;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            ::unsetenv(kEchoVariable);
        } else {
            ::setenv(kEchoVariable, c.value, 1);
        }
        std::vector<std::string> texts;
        platform::setDebugSink([&texts](std::string_view text) { texts.emplace_back(text); });
        ::testing::internal::CaptureStderr();
        platform::debugOutput("no newline");
        platform::debugOutput("own newline\n");
        const std::string echoed = ::testing::internal::GetCapturedStderr();
        platform::setDebugSink({});

        EXPECT_EQ(echoed, c.echoed ? "no newline\nown newline\n" : "");
        EXPECT_EQ(texts.size(), 2u) << "the sink gets every text, echoed or not";
    }
}

}  // namespace
