/* An application of the network manager that leaves with the device open.

   exit_child_network <write folder> <ending>
     ending: "return" from main, "exit", "_exit", "kill" (SIGKILL to itself)
             or "close" (ZQCloseHandle, then return)
   Exit code 0 once the ending is reached; 2 for bad arguments, 3 when the
   open fails. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zq/zq.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: exit_child_network <write folder> return|exit|_exit|kill|close\n");
        return 2;
    }
    const intptr_t result = ZQOpenHandleEx(ZQ_DEVICE_DERIDEZODARUD, argv[1], argv[1], 0);
    if (result <= 0) {
        fprintf(stderr, "exit_child_network: ZQOpenHandleEx gave %ld\n", (long)result);
        return 3;
    }
    PrandekHandle* zq = (PrandekHandle*)result;
    ZQCallbackTable table = {.size = ZQ_CALLBACK_TABLE_SIZE};
    ZQSetCallBacks(zq, &table);
    ZQPowerUp(zq);
    const char* ending = argv[2];
    if (strcmp(ending, "close") == 0) {
        ZQCloseHandle(zq);
        return 0;
    }
    if (strcmp(ending, "exit") == 0) exit(0);
    if (strcmp(ending, "_exit") == 0) _exit(0);
    if (strcmp(ending, "kill") == 0) kill(getpid(), SIGKILL);
    return strcmp(ending, "return") == 0 ? 0 : 2;
}
