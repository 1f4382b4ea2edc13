/* The floor of starting the application: a process that only loads a library (with everything
 * it needs) and ends. Usage: KelvoryLoadLibraryOnly <library>. Exit 0 once it is loaded. */

#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    return 0;
}
