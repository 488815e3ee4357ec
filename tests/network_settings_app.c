/* An application of a network scanner that knows nothing of the simulator:
   it includes only the public header, links only Prandek, and the settings
   file that ZQ_SETTINGS_FILE names gives the manager its simulated scanner.

   network_settings_app <write folder> <scanner port> <base port>
       power up, get ready, scan the hopper, go idle, power down; prints
       "documents <n>" and exits 0 when every step's event arrived. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zq/zq.h"

enum { kStepWaitMs = 60000 };

static atomic_int poweredUp, connected, ready, documents, flowStopped, idle, poweredDown;

static void onPoweredUp(PrandekHandle* h) { (void)h; atomic_fetch_add(&poweredUp, 1); }
static void onConnected(PrandekHandle* h) { (void)h; atomic_fetch_add(&connected, 1); }
static void onReady(PrandekHandle* h) { (void)h; atomic_fetch_add(&ready, 1); }
static void onDocComplete(PrandekHandle* h) { (void)h; atomic_fetch_add(&documents, 1); }
static void onFlowStopped(PrandekHandle* h) { (void)h; atomic_fetch_add(&flowStopped, 1); }
static void onIdle(PrandekHandle* h) { (void)h; atomic_fetch_add(&idle, 1); }
static void onPoweredDown(PrandekHandle* h) { (void)h; atomic_fetch_add(&poweredDown, 1); }
static void onRead(PrandekHandle* h) {
    ZQDocAccept(h);
    setZQpStkPocket(h, 1);
    ZQDocProcess(h);
}

static int waitFor(atomic_int* counter) {
    for (int waited = 0; waited < kStepWaitMs; waited += 10) {
        if (atomic_load(counter) > 0) return 1;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    intptr_t opened = ZQOpenHandleEx(ZQ_DEVICE_DERIDEZODARUD, argv[1], argv[1], 0);
    if (opened <= 0) return 3;
    PrandekHandle* zq = (PrandekHandle*)opened;
    ZQCallbackTable table = {.size = ZQ_CALLBACK_TABLE_SIZE,
                             .Connected = onConnected,
                             .PoweredUp = onPoweredUp,
                             .ReadyToProcess = onReady,
                             .DocReadComplete = onRead,
                             .DocComplete = onDocComplete,
                             .FlowStopped = onFlowStopped,
                             .Idle = onIdle,
                             .PoweredDown = onPoweredDown};
    ZQSetCallBacks(zq, &table);
    char sorter[64];
    snprintf(sorter, sizeof sorter, "127.0.0.1:%s", argv[2]);
    setZQpupSorterIdentifier(zq, sorter);
    setZQpupIpAddressBase(zq, "127.0.0.1");
    setZQpupBaseNetworkPortNumber(zq, atoi(argv[3]));
    int ok = ZQPowerUp(zq) == 0 && waitFor(&poweredUp) && waitFor(&connected);
    ok = ok && ZQGoReadyToProcess(zq) == 0 && waitFor(&ready);
    ok = ok && ZQFlowStart(zq, 0) == 0 && waitFor(&flowStopped);
    ok = ok && ZQGoIdle(zq) == 0 && waitFor(&idle);
    ok = ok && ZQPowerDown(zq) == 0 && waitFor(&poweredDown);
    printf("documents %d\n", atomic_load(&documents));
    ZQCloseHandle(zq);
    return ok ? 0 : 1;
}
