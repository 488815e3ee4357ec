/* A C application of the ZQ interface: includes only the public header, links
   Prandek, and runs the two-document session against the fake manager,
   which it finds as "KVMgrEx.bin" on the library path. Exit code 0 when the
   manager got exactly the expected methods and the application exactly the
   expected callbacks. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zq/zq.h"

/* From the fake manager's script library. */
void fakemgr_script_two_document_session(void);
int fakemgr_recorded_method_ids(int* ids, int capacity);
int fakemgr_wait_for_methods(int count, int timeoutMs);

/* Enumerators, because C does not accept a const int as the size of a static array. */
enum { kMaxCallbacks = 64, kWaitMs = 5000 };

/* Holds the pointers only, so names must outlive the run; note() is given string literals. */
static const char* callbacks[kMaxCallbacks];
/* Counts every callback, also those past the array's 64 places, so an excess still shows in the
   final check. */
static atomic_int callbackCount;

/* Stores the name before raising the count, so a reader that sees n + 1 finds entry n filled. Load
   and store are two steps, so callbacks must come one at a time. */
static void note(const char* name) {
    int n = atomic_load(&callbackCount);
    if (n < kMaxCallbacks) callbacks[n] = name;
    atomic_store(&callbackCount, n + 1);
}

static int count(const char* name) {
    int found = 0;
    int n = atomic_load(&callbackCount);
    /* The second bound matters because the count can run past the array. */
    for (int i = 0; i < n && i < kMaxCallbacks; ++i) found += strcmp(callbacks[i], name) == 0;
    return found;
}

/* Looks once per millisecond, for at least five seconds in all. times is the total since the
   program started, not the number of new callbacks. */
static int waitFor(const char* name, int times) {
    struct timespec pause = {0, 1000000};
    for (int waited = 0; waited < kWaitMs; ++waited) {
        if (count(name) >= times) return 1;
        nanosleep(&pause, NULL);
    }
    fprintf(stderr, "no %s callback\n", name);
    return 0;
}

static void onPoweringUp(PrandekHandle* h) { (void)h; note("PoweringUp"); }
static void onPoweredUp(PrandekHandle* h) { (void)h; note("PoweredUp"); }
static void onReadying(PrandekHandle* h) { (void)h; note("Readying"); }
static void onReadyToProcess(PrandekHandle* h) { (void)h; note("ReadyToProcess"); }
static void onDocImageComplete(PrandekHandle* h) { (void)h; note("DocImageComplete"); }
static void onDocComplete(PrandekHandle* h) { (void)h; note("DocComplete"); }
static void onFlowStopped(PrandekHandle* h) { (void)h; note("FlowStopped"); }
static void onIdle(PrandekHandle* h) { (void)h; note("Idle"); }
static void onPoweredDown(PrandekHandle* h) { (void)h; note("PoweredDown"); }
static void onMachineDead(PrandekHandle* h) { (void)h; note("MachineDead"); }
static void onStateException(PrandekHandle* h, const char* state, const char* method, const char* message) {
    (void)h;
    /* "StateException" is not among the expected callbacks, so one refusal fails the run; the text
       tells why. */
    fprintf(stderr, "StateException %s %s %s\n", state, method, message);
    note("StateException");
}

static void onDocReadComplete(PrandekHandle* h) {
    char codeLine[97];
    getZQrRdr1CodeLine(h, codeLine, (int32_t)sizeof codeLine);
    setZQpAppDocDIN(h, 100 + getZQrRdrDocId(h));
    ZQDocAccept(h);
    ZQDocProcess(h);
    /* Noted only after both commands have returned, so the expected order holds only if the next
       callback does not start before this one ends. */
    note("DocReadComplete");
}

int main(void) {
    /* Plain numbers, since the public header is all this program includes. The run 11, 13, 14
       appears once per document: accept, process and acknowledge. */
    static const int expectedMethods[] = {1, 3, 9, 11, 13, 14, 11, 13, 14, 10, 4, 2};
    static const char* const expectedCallbacks[] = {
        "PoweringUp", "PoweredUp",        "Readying",    "ReadyToProcess",  "DocReadComplete",
        "DocImageComplete", "DocComplete", "DocReadComplete", "DocImageComplete", "DocComplete",
        "FlowStopped", "Idle",             "PoweredDown"};
    const int methodCount = (int)(sizeof expectedMethods / sizeof expectedMethods[0]);
    const int expectedCallbackCount = (int)(sizeof expectedCallbacks / sizeof expectedCallbacks[0]);
    /* An array and not a pointer to a literal: mkdtemp writes the final name over the X
       characters, and sizeof is needed below. */
    char folder[] = "/tmp/prandek_c_session_XXXXXX";
    ZQCallbackTable table;
    PrandekHandle* handle;
    intptr_t opened;
    int ids[32];
    int recorded;
    int failed = 0;

    if (!mkdtemp(folder)) return 2;
    fakemgr_script_two_document_session();
    opened = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, folder, folder, 0);
    /* The result is a handle only when it is positive; zero and negative values mean that the open
       failed. */
    if (opened <= 0) {
        fprintf(stderr, "open failed: %ld\n", (long)opened);
        return 1;
    }
    handle = (PrandekHandle*)opened;

    /* Clears the table first, so entries not assigned below are null. The size has to be set after
       this. */
    memset(&table, 0, sizeof table);
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweringUp = onPoweringUp;
    table.PoweredUp = onPoweredUp;
    table.Readying = onReadying;
    table.ReadyToProcess = onReadyToProcess;
    table.DocReadComplete = onDocReadComplete;
    table.DocImageComplete = onDocImageComplete;
    table.DocComplete = onDocComplete;
    table.FlowStopped = onFlowStopped;
    table.Idle = onIdle;
    table.PoweredDown = onPoweredDown;
    table.MachineDead = onMachineDead;
    table.StateException = onStateException;
    ZQSetCallBacks(handle, &table);

    /* Each step sends a command and waits for its callback before the next. The first failure
       skips the remaining steps, but the close and the checks below still run. */
    if (ZQPowerUp(handle) != 0 || !waitFor("PoweredUp", 1)) failed = 1;
    if (!failed && (ZQGoReadyToProcess(handle) != 0 || !waitFor("ReadyToProcess", 1))) failed = 1;
    if (!failed && (ZQFlowStart(handle, 0) != 0 || !waitFor("DocComplete", 2))) failed = 1;
    /* The ninth method is the acknowledge of the second document; stopping earlier could change
       the recorded order. */
    if (!failed && !fakemgr_wait_for_methods(9, kWaitMs)) failed = 1;
    if (!failed && (ZQFlowStop(handle) != 0 || !waitFor("FlowStopped", 1))) failed = 1;
    if (!failed && (ZQGoIdle(handle) != 0 || !waitFor("Idle", 1))) failed = 1;
    if (!failed && (ZQPowerDown(handle) != 0 || !waitFor("PoweredDown", 1))) failed = 1;
    if (!failed && getZQcAppDocDIN(handle) != 102) {
        fprintf(stderr, "last DIN %d\n", (int)getZQcAppDocDIN(handle));
        failed = 1;
    }
    ZQCloseHandle(handle);

    recorded = fakemgr_recorded_method_ids(ids, 32);
    if (recorded != methodCount) {
        fprintf(stderr, "%d methods recorded, %d expected\n", recorded, methodCount);
        failed = 1;
    }
    /* Bounded by both lengths, so a wrong count is reported above without reading past either
       list. */
    for (int i = 0; i < recorded && i < methodCount; ++i) {
        if (ids[i] != expectedMethods[i]) {
            fprintf(stderr, "method %d: %d, expected %d\n", i, ids[i], expectedMethods[i]);
            failed = 1;
        }
    }
    if (atomic_load(&callbackCount) != expectedCallbackCount) {
        fprintf(stderr, "%d callbacks, %d expected\n", atomic_load(&callbackCount), expectedCallbackCount);
        failed = 1;
    }
    /* The expected count, 13, also keeps the index inside the 64 places of the array. */
    for (int i = 0; i < atomic_load(&callbackCount) && i < expectedCallbackCount; ++i) {
        if (strcmp(callbacks[i], expectedCallbacks[i]) != 0) {
            fprintf(stderr, "callback %d: %s, expected %s\n", i, callbacks[i], expectedCallbacks[i]);
            failed = 1;
        }
    }
    {
        /* sizeof folder already includes the terminator, and the 16 extra bytes cover the 7 of
           "/traces". */
        char traces[sizeof folder + 16];
        snprintf(traces, sizeof traces, "%s/traces", folder);
        /* rmdir removes only empty folders, so the inner one has to go first. The results are
           ignored and do not affect the exit code. */
        rmdir(traces);
        rmdir(folder);
    }
    printf("%s\n", failed ? "C session failed" : "C session passed");
    return failed;
}
