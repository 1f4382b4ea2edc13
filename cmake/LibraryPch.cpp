// Carries the libraries' shared precompiled header.
