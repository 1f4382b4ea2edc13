#pragma once

// The simulated Mac's screen drawn to a picture file, for tests that look at what a user sees.

#include "simmac/Screenshot.hpp"
