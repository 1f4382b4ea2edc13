// The words of `--ctl fans fan` and `limit`, as a user types them: the fan index, a speed, a
// curve's sensor and degrees, a limit or "off".

#include <cmath>
#include <string>
#include <vector>

#include "fans/FansUtility.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "smc/FanCommandInput.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    // Words separated by NUL, as the command line hands them over.
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) words.emplace_back();
        else words.back().push_back(static_cast<char>(data[i]));
    }
    words.resize(std::max<std::size_t>(words.size(), 4));

    if (auto index = FansUtility::parseFanIndex(words[0]))
        require(FansUtility::parseFanIndex(std::to_string(*index)) == index, "an index reads back from its digits");

    const FanLimits limits{1200, 5800};
    if (auto rpm = FanCommandInput::constantRPM(words[1], limits))
        require(std::isfinite(*rpm) && *rpm >= limits.minimum && *rpm <= limits.maximum, "a speed lies in the fan's range");
    else
        require(!rpm.error().message.empty(), "a refused speed says why");

    if (auto limit = FanCommandInput::limitRPM(words[1], {{0, limits}, {1, FanLimits{1400, 6000}}}))
        require(!*limit || (std::isfinite(**limit) && **limit >= 1400 && **limit <= 6000), "a limit lies in the range");

    if (auto curve = FanCommandInput::curve(words[3], words[1], words[2], {"cpu.average", "gpu.hottest"})) {
        require(curve->lowCelsius >= SensorCurve::allowedLower && curve->highCelsius <= SensorCurve::allowedUpper,
                "a curve lies in the allowed degrees");
        require(curve->highCelsius - curve->lowCelsius >= SensorCurve::minimumSpan, "a curve spans at least 5 °C");
    }
    return 0;
}
