/* An application that knows nothing of the simulator: it includes only the
   public header, links only Prandek, and finds its scanner through the
   settings file that ZQ_SETTINGS_FILE names.

   settings_only_app <write folder> session
       power up, get ready, go idle, power down; exit 0 when each step's event
       arrived.
   settings_only_app <write folder> absent
       power up; exit 0 when power-up ends in its exception and never reports
       PoweredUp, as it does with no scanner plugged in.

   Every callback is printed as "event <name>" in the order it arrived, and a
   last line "exception <code>" gives the exception code. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zq/zq.h"

enum { kMaxEvents = 256, kStepWaitMs = 30000, kAbsentSettleMs = 2000 };

static _Atomic(const char*) events[kMaxEvents];
static atomic_int eventCount;

static void note(const char* name) {
    int n = atomic_fetch_add(&eventCount, 1);
    if (n < kMaxEvents) atomic_store(&events[n], name);
}

static int count(const char* name) {
    int found = 0;
    int n = atomic_load(&eventCount);
    for (int i = 0; i < n && i < kMaxEvents; ++i) {
        const char* seen = atomic_load(&events[i]);
        found += seen != NULL && strcmp(seen, name) == 0;
    }
    return found;
}

static void pauseMs(int ms) {
    struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

static int waitFor(const char* name, int waitMs) {
    for (int waited = 0; waited < waitMs; ++waited) {
        if (count(name) > 0) return 1;
        pauseMs(1);
    }
    fprintf(stderr, "no %s within %d ms\n", name, waitMs);
    return 0;
}

#define NOTE(name) \
    static void on##name(PrandekHandle* h) { (void)h; note(#name); }
NOTE(Connected)
NOTE(Disconnected)
NOTE(ExceptionComplete)
NOTE(ExceptionInProgress)
NOTE(Idle)
NOTE(MachineDead)
NOTE(PoweredDown)
NOTE(PoweredUp)
NOTE(PoweringUp)
NOTE(Readying)
NOTE(ReadyToProcess)
NOTE(Warning)
#undef NOTE

static void onStateException(PrandekHandle* h, const char* state, const char* method, const char* message) {
    (void)h;
    fprintf(stderr, "StateException %s %s %s\n", state, method, message);
    note("StateException");
}

/* Calls the method and waits for the event it leads to. */
static int step(PrandekHandle* handle, int32_t (*method)(PrandekHandle*), const char* event) {
    int32_t result = method(handle);
    if (result != 0) {
        fprintf(stderr, "method before %s returned %d\n", event, (int)result);
        return 0;
    }
    return waitFor(event, kStepWaitMs);
}

static int session(PrandekHandle* handle) {
    return step(handle, ZQPowerUp, "PoweredUp") && step(handle, ZQGoReadyToProcess, "ReadyToProcess") &&
           step(handle, ZQGoIdle, "Idle") && step(handle, ZQPowerDown, "PoweredDown");
}

static int absent(PrandekHandle* handle) {
    if (ZQPowerUp(handle) != 0 || !waitFor("ExceptionComplete", kStepWaitMs)) return 0;
    /* A scanner that did come up would report it by now. */
    pauseMs(kAbsentSettleMs);
    return count("PoweredUp") == 0;
}

int main(int argc, char** argv) {
    ZQCallbackTable table;
    PrandekHandle* handle;
    intptr_t opened;
    char code[32] = {0};
    int passed;

    if (argc != 3 || (strcmp(argv[2], "session") != 0 && strcmp(argv[2], "absent") != 0)) {
        fprintf(stderr, "usage: %s <write folder> session|absent\n", argv[0]);
        return 2;
    }
    opened = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, argv[1], argv[1], 0);
    if (opened <= 0) {
        fprintf(stderr, "open failed: %ld\n", (long)opened);
        return 1;
    }
    handle = (PrandekHandle*)opened;

    memset(&table, 0, sizeof table);
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.Connected = onConnected;
    table.Disconnected = onDisconnected;
    table.ExceptionComplete = onExceptionComplete;
    table.ExceptionInProgress = onExceptionInProgress;
    table.Idle = onIdle;
    table.MachineDead = onMachineDead;
    table.PoweredDown = onPoweredDown;
    table.PoweredUp = onPoweredUp;
    table.PoweringUp = onPoweringUp;
    table.Readying = onReadying;
    table.ReadyToProcess = onReadyToProcess;
    table.Warning = onWarning;
    table.StateException = onStateException;
    ZQSetCallBacks(handle, &table);

    passed = strcmp(argv[2], "session") == 0 ? session(handle) : absent(handle);
    getZQepExceptionCode(handle, code, (int32_t)sizeof code);
    ZQCloseHandle(handle);

    for (int i = 0; i < atomic_load(&eventCount) && i < kMaxEvents; ++i)
        printf("event %s\n", atomic_load(&events[i]));
    printf("exception %s\n", code);
    return passed ? 0 : 1;
}
