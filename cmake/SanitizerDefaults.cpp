// Built into every executable of a sanitizer build. LeakSanitizer reports what is still allocated at
// exit; these outside libraries keep such memory on purpose, so their allocations are not ours to fix.
// Our own leaks still fail: each entry matches only stacks that pass through the library named.
#include <link.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

extern "C" const char* __lsan_default_suppressions() {
    return
        // fontconfig keeps its configuration, font sets and patterns cached for the process's life.
        "leak:libfontconfig.so\n"
        // Pango's font maps and HarfBuzz's shaping caches, and the GLib type system under them.
        "leak:libpango-1.0.so\n"
        "leak:libpangoft2-1.0.so\n"
        "leak:libpangocairo-1.0.so\n"
        "leak:libharfbuzz.so\n"
        "leak:libgobject-2.0.so\n"
        "leak:libglib-2.0.so\n"
        // Cairo's font and surface caches.
        "leak:libcairo.so\n"
        // glibc's setlocale keeps the composed name of a mixed locale (built with argz) until exit.
        // (glibc's own symbols name it __argz_add_sep, its debug information argz_add_sep.)
        "leak:argz_add_sep\n";
}

// The list of suppressions used would otherwise end every process's error output.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

#ifdef KELVORY_SYMBOLIZER
// An ASAN_OPTIONS or ASAN_SYMBOLIZER_PATH the caller sets still comes after these and wins.
extern "C" const char* __asan_default_options() { return "external_symbolizer_path=" KELVORY_SYMBOLIZER; }
#endif

namespace {

// The leak check at exit reads every page of the program's writable data, most of it the sanitizer
// runtime's own zeroed tables (about 9 MB), taking one page fault a page. Asking the kernel to map
// them in one call first takes about a fifth off a short process's CPU.
int populateProgramData(dl_phdr_info* info, std::size_t, void*) {
    constexpr std::uintptr_t page = 4096;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W)) continue;
        const std::uintptr_t from = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        const std::uintptr_t to = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);  // Linux 5.14
    }
    return 1;  // the program comes first; its libraries' data is touched as they run
}

// Registered after the sanitizer's own exit handler, so it runs just before the leak check.
const bool populatesBeforeTheLeakCheck = [] {
    std::atexit([] { ::dl_iterate_phdr(populateProgramData, nullptr); });
    return true;
}();

}  // namespace
