// Built into every executable of a sanitizer build. LeakSanitizer reports what is still allocated at
// exit; these outside libraries keep such memory on purpose, so their allocations are not ours to fix.
// Our own leaks still fail: each entry matches only stacks that pass through the library named.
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
