/* An application built against the installed tree alone: it includes the
   public header, links Prandek through pkg-config and runs a session against
   the simulated scanner that the settings file selects. Then it checks that
   every library of the stack it got came from the installed tree, the
   manager's kit among them.

   install_session <installed lib folder> <write folder> open|ready
   "open": open, power up as far as the method going out, close.
   "ready": power up, make ready, go idle, power down, close. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zq/zq.h"

enum { kWaitMs = 20000 };

static atomic_int poweringUp, poweredUp, readyToProcess, idle, poweredDown, exceptions;

static void onPoweringUp(PrandekHandle* h) { (void)h; atomic_fetch_add(&poweringUp, 1); }
static void onPoweredUp(PrandekHandle* h) { (void)h; atomic_fetch_add(&poweredUp, 1); }
static void onReadyToProcess(PrandekHandle* h) { (void)h; atomic_fetch_add(&readyToProcess, 1); }
static void onIdle(PrandekHandle* h) { (void)h; atomic_fetch_add(&idle, 1); }
static void onPoweredDown(PrandekHandle* h) { (void)h; atomic_fetch_add(&poweredDown, 1); }
static void onStateException(PrandekHandle* h, const char* state, const char* method, const char* message) {
    (void)h;
    fprintf(stderr, "StateException: %s %s %s\n", state, method, message);
    atomic_fetch_add(&exceptions, 1);
}

static int waitFor(atomic_int* counter, const char* name) {
    struct timespec pause = {0, 1000000};
    for (int waited = 0; waited < kWaitMs; ++waited) {
        if (atomic_load(counter) > 0) return 1;
        nanosleep(&pause, NULL);
    }
    fprintf(stderr, "no %s callback\n", name);
    return 0;
}

/* Every mapped library of the stack lies in libFolder. */
static int loadedFromInstalledTree(const char* libFolder, int* managerAndKit) {
    static const char* const stack[] = {"libPrandek.so", "libzqcommon.so", "libzqplatform.so", "libKVMgr.so",
                                        "libkvmgrhooks.so", "libkvdriver_sim.so", "libkvdriver.so"};
    enum { kStack = sizeof stack / sizeof stack[0], kManager = 3, kKit = 5 };
    const size_t folderLength = strlen(libFolder);
    int seen[kStack] = {0};
    char line[4096];
    int ok = 1;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return 0;
    while (fgets(line, sizeof line, maps)) {
        char* path = strchr(line, '/');
        if (!path) continue;
        path[strcspn(path, "\n")] = '\0';
        const char* file = strrchr(path, '/') + 1;
        for (int i = 0; i < kStack; ++i) {
            if (strcmp(file, stack[i]) != 0) continue;
            if (strncmp(path, libFolder, folderLength) != 0 || path[folderLength] != '/') {
                if (!seen[i]) fprintf(stderr, "%s loaded from outside the installed tree\n", path);
                ok = 0;
            }
            seen[i] = 1;
        }
    }
    fclose(maps);
    *managerAndKit = seen[kManager] && seen[kKit];
    return ok;
}

/* The manager and its simulated kit get loaded, from the installed tree. */
static int managerAndKitLoaded(const char* libFolder) {
    struct timespec pause = {0, 1000000};
    for (int waited = 0; waited < kWaitMs; ++waited) {
        int both = 0;
        if (!loadedFromInstalledTree(libFolder, &both)) return 0;
        if (both) return 1;
        nanosleep(&pause, NULL);
    }
    fprintf(stderr, "the manager or its simulated kit is not loaded\n");
    return 0;
}

int main(int argc, char** argv) {
    ZQCallbackTable table;
    PrandekHandle* handle;
    intptr_t opened;
    int ready;
    int failed = 0;

    if (argc != 4) return 2;
    ready = strcmp(argv[3], "ready") == 0;
    opened = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, argv[2], argv[2], 0);
    if (opened <= 0) {
        fprintf(stderr, "open failed: %ld\n", (long)opened);
        return 1;
    }
    handle = (PrandekHandle*)opened;
    memset(&table, 0, sizeof table);
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweringUp = onPoweringUp;
    table.PoweredUp = onPoweredUp;
    table.ReadyToProcess = onReadyToProcess;
    table.Idle = onIdle;
    table.PoweredDown = onPoweredDown;
    table.StateException = onStateException;
    if (ZQSetCallBacks(handle, &table) != 0) failed = 1;

    if (!failed && (ZQPowerUp(handle) != 0 || !waitFor(&poweringUp, "PoweringUp"))) failed = 1;
    if (ready) {
        if (!failed && !waitFor(&poweredUp, "PoweredUp")) failed = 1;
        if (!failed && (ZQGoReadyToProcess(handle) != 0 || !waitFor(&readyToProcess, "ReadyToProcess"))) failed = 1;
        if (!failed && (ZQGoIdle(handle) != 0 || !waitFor(&idle, "Idle"))) failed = 1;
        if (!failed && (ZQPowerDown(handle) != 0 || !waitFor(&poweredDown, "PoweredDown"))) failed = 1;
        if (atomic_load(&exceptions) != 0) failed = 1;
    }
    if (!managerAndKitLoaded(argv[1])) failed = 1;
    ZQCloseHandle(handle);
    return failed;
}
