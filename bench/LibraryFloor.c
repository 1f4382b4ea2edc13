/* The memory floor of the application: a process that only loads the application library (as
 * Kelvory does before anything runs) and then waits to be ended. */
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return fputs("usage: bench_library_floor LIBRARY\n", stderr), 64;
    if (!dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL)) return fprintf(stderr, "bench_library_floor: %s\n", dlerror()), 1;
    fputs("loaded\n", stdout);
    fflush(stdout);
    for (;;) pause();
}
