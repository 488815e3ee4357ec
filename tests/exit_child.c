/* An application that leaves the way crash handlers, menus and test programs
   do: with the device open. Sees only the public header (and, until the
   simulated scanner can be chosen from the settings alone, one call that
   attaches it).

   exit_child <write folder> <scanner> <ending>
     scanner: "none" (whatever kit the settings name, no scanner attached),
              "powered" (the simulated scanner attached and powered up),
              "ready" (... and ready to process)
     ending:  "return" from main, "exit", "_exit", "kill" (SIGKILL to itself),
              or "close" (ZQCloseHandle, then return)
   Exit code 0 once the ending is reached; 2 for bad arguments, 3 when the
   open fails, 4 when the scanner does not reach the state asked for. */
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zq/zq.h"

/* From exit_child_scanner.cpp. */
void exit_child_attach_scanner(void);

enum { kStepWaitMs = 60000 };

static atomic_int poweredUp;
static atomic_int readyToProcess;

static void onPoweredUp(PrandekHandle* h) { (void)h; atomic_store(&poweredUp, 1); }
static void onReadyToProcess(PrandekHandle* h) { (void)h; atomic_store(&readyToProcess, 1); }

static int waitFor(atomic_int* flag, const char* name) {
    struct timespec pause = {0, 1000000};
    for (int waited = 0; waited < kStepWaitMs; ++waited) {
        if (atomic_load(flag)) return 1;
        nanosleep(&pause, NULL);
    }
    fprintf(stderr, "exit_child: no %s callback\n", name);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: exit_child <write folder> none|powered|ready return|exit|_exit|kill|close\n");
        return 2;
    }
    const char* folder = argv[1];
    const char* scanner = argv[2];
    const char* ending = argv[3];
    const int powerUp = strcmp(scanner, "powered") == 0 || strcmp(scanner, "ready") == 0;
    const int ready = strcmp(scanner, "ready") == 0;
    if (!powerUp && strcmp(scanner, "none") != 0) return 2;

    if (powerUp) exit_child_attach_scanner();
    const intptr_t result = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, folder, folder, 0);
    if (result <= 0) {
        fprintf(stderr, "exit_child: ZQOpenHandleEx gave %ld\n", (long)result);
        return 3;
    }
    PrandekHandle* handle = (PrandekHandle*)result;
    ZQCallbackTable table;
    memset(&table, 0, sizeof table);
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweredUp = onPoweredUp;
    table.ReadyToProcess = onReadyToProcess;
    if (ZQSetCallBacks(handle, &table) != 0) return 3;

    if (powerUp && (ZQPowerUp(handle) != 0 || !waitFor(&poweredUp, "PoweredUp"))) return 4;
    if (ready && (ZQGoReadyToProcess(handle) != 0 || !waitFor(&readyToProcess, "ReadyToProcess"))) return 4;

    fflush(NULL);
    if (strcmp(ending, "exit") == 0) exit(0);
    if (strcmp(ending, "_exit") == 0) _exit(0);
    if (strcmp(ending, "kill") == 0) {
        kill(getpid(), SIGKILL);
        pause();
    }
    if (strcmp(ending, "close") == 0) ZQCloseHandle(handle);
    else if (strcmp(ending, "return") != 0) return 2;
    return 0;
}
