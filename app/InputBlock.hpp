#pragma once

// The Cleaning utility's input block as the other utilities see it: two in-process
// notifications on the default notification centre (no object) and one flag. AutoRaise and the
// Trackpad Tablet observe the notifications and read the flag; Cleaning alone writes it.

namespace kelvory {

inline constexpr const char* inputBlockStartedNotification = "com.pomerind.kelvory.inputBlockStarted";
inline constexpr const char* inputBlockEndedNotification = "com.pomerind.kelvory.inputBlockEnded";

// True from the posting of the started notification until the ended one; false at launch.
// Read and written on the main thread only.
inline bool inputBlockActive = false;

}  // namespace kelvory
