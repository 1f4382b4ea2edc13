#pragma once

// The one entry of the application library: the menu-bar application's main. The Kelvory
// executable finds it by this name once it has checked and loaded the library.
#define KELVORY_APPLICATION_ENTRY "kelvoryApplicationMain"

extern "C" {
using KelvoryApplicationEntry = int (*)(int argc, char** argv);
[[gnu::visibility("default")]] int kelvoryApplicationMain(int argc, char** argv);
}
