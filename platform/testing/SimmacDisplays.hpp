#pragma once

// External displays on the simulated Mac: the I2C device that answers their DDC/CI requests.

#include "simmac/displays/DisplayDevice.hpp"
