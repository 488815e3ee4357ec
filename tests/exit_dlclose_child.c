/* An application that loads the library itself and unloads it with the
   device still open: the last dlclose must take the device down as an exit
   does.

   exit_dlclose_child <library> <write folder>
   Exit code 0 once the library is unloaded and the process has run on for a
   moment without it; 2 for bad arguments or a library that does not load, 3
   when the open fails. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

typedef intptr_t (*OpenFunction)(int32_t, const char*, const char*, int32_t);

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: exit_dlclose_child <library> <write folder>\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "exit_dlclose_child: %s\n", dlerror());
        return 2;
    }
    OpenFunction open = (OpenFunction)dlsym(library, "ZQOpenHandleEx");
    if (!open) return 2;
    const intptr_t result = open(7, argv[2], argv[2], 0);
    if (result <= 0) {
        fprintf(stderr, "exit_dlclose_child: ZQOpenHandleEx gave %ld\n", (long)result);
        return 3;
    }
    dlclose(library);
    /* A thread of the library still running would now fault. */
    struct timespec pause = {0, 200000000};
    nanosleep(&pause, NULL);
    return 0;
}
