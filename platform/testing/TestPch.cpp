// Carries the test binaries' shared precompiled header.
