/* A C application of the ZQ interface that sees only the public header: it
   opens the USB scanner in the write folder given as its argument, powers it
   up, makes it ready, idles it, powers it down and closes it, printing one
   line of its own to standard output at each step. Whatever else appears on
   its standard output came from the libraries. Exit code 0 when every step
   got its event; the reason of a failure goes to standard error. */
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "zq/zq.h"

enum { kEventWaitMs = 60000, kPollMs = 2 };

static atomic_int poweredUp, readyToProcess, idle, poweredDown;

static void onPoweredUp(PrandekHandle* h) { (void)h; atomic_fetch_add(&poweredUp, 1); }
static void onReadyToProcess(PrandekHandle* h) { (void)h; atomic_fetch_add(&readyToProcess, 1); }
static void onIdle(PrandekHandle* h) { (void)h; atomic_fetch_add(&idle, 1); }
static void onPoweredDown(PrandekHandle* h) { (void)h; atomic_fetch_add(&poweredDown, 1); }

static int waitFor(atomic_int* event, const char* name) {
    const struct timespec pause = {0, kPollMs * 1000000L};
    for (int waited = 0; waited < kEventWaitMs; waited += kPollMs) {
        if (atomic_load(event) > 0) return 1;
        nanosleep(&pause, NULL);
    }
    fprintf(stderr, "stdout_session: no %s event\n", name);
    return 0;
}

/* Sends one command and waits for its event; prints `done` when it came. */
static int step(int32_t (*command)(PrandekHandle*), PrandekHandle* handle, atomic_int* event, const char* name,
                const char* done) {
    if (command(handle) != 0) {
        fprintf(stderr, "stdout_session: the command for %s failed\n", name);
        return 0;
    }
    if (!waitFor(event, name)) return 0;
    printf("%s\n", done);
    return 1;
}

int main(int argc, char** argv) {
    ZQCallbackTable table = {0};
    PrandekHandle* handle;
    intptr_t opened;
    int ok;

    if (argc != 2) {
        fprintf(stderr, "usage: stdout_session <write folder>\n");
        return 2;
    }
    printf("application: opening\n");
    opened = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, argv[1], argv[1], 0);
    if (opened <= 0) {
        fprintf(stderr, "stdout_session: open failed: %ld\n", (long)opened);
        return 1;
    }
    handle = (PrandekHandle*)opened;
    printf("application: opened\n");

    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweredUp = onPoweredUp;
    table.ReadyToProcess = onReadyToProcess;
    table.Idle = onIdle;
    table.PoweredDown = onPoweredDown;
    ZQSetCallBacks(handle, &table);

    ok = step(ZQPowerUp, handle, &poweredUp, "PoweredUp", "application: powered up") &&
         step(ZQGoReadyToProcess, handle, &readyToProcess, "ReadyToProcess", "application: ready") &&
         step(ZQGoIdle, handle, &idle, "Idle", "application: idle") &&
         step(ZQPowerDown, handle, &poweredDown, "PoweredDown", "application: powered down");
    ZQCloseHandle(handle);
    printf("application: closed\n");
    return ok ? 0 : 1;
}
