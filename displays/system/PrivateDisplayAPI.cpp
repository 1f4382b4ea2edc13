/*
 * Finds private display functions in system libraries at run time and answers questions about
 * displays with them. Each getter fills its own optional under its own once flag, so one missing
 * library leaves the others usable. The info dictionary and native brightness queries go through
 * these getters and fall back to none or false when a call is missing.
 */
#include "displays/system/PrivateDisplayAPI.hpp"

#include "platform/cg/DisplayConfiguration.hpp"

namespace kelvory {

namespace {
constexpr std::uint32_t kAppleVendorNumber = 0x610;
}

PrivateDisplayAPI::PrivateDisplayAPI(std::shared_ptr<DynamicLoader> loader) : loader_(std::move(loader)) {}

std::optional<PrivateLibrary> PrivateDisplayAPI::open(const std::string& path) { return loader_->open(path, RTLD_LAZY); }

std::optional<PrivateFunction> PrivateDisplayAPI::resolve(const std::string& path, const std::string& symbol) {
    auto library = open(path);
    return library ? library->symbol(symbol) : std::nullopt;
}

const std::optional<PrivateDisplayAPI::AVService>& PrivateDisplayAPI::avService() {
    // An early return still counts as done for call_once, which is how a failed lookup stays
    // empty. Concurrent first callers wait here, so the reference they receive is no longer being
    // written.
    std::call_once(avOnce_, [this] {
        // The three names are looked up in one handle.
        auto library = open(ioKitPath);
        if (!library) return;
        auto create = library->symbol("IOAVServiceCreateWithService");
        auto read = library->symbol("IOAVServiceReadI2C");
        auto write = library->symbol("IOAVServiceWriteI2C");
        // All three or nothing: a transport needs to create, read and write. The release call is
        // derived from the create function rather than looked up by a name of its own.
        if (create && read && write)
            avService_ = AVService{avServiceCreateWithServiceEntry(*create), avServiceReadI2CEntry(*read), avServiceWriteI2CEntry(*write),
                                   avServiceRelease(*create)};
    });
    return avService_;
}

const std::optional<DisplayCreateInfoDictionaryCall>& PrivateDisplayAPI::createInfoDictionary() {
    std::call_once(infoOnce_, [this] {
        if (auto function = resolve(coreDisplayPath, "CoreDisplay_DisplayCreateInfoDictionary"))
            createInfoDictionary_ = displayCreateInfoDictionaryEntry(*function);
    });
    return createInfoDictionary_;
}

const std::optional<DisplayGetBrightnessCall>& PrivateDisplayAPI::getBrightness() {
    std::call_once(brightnessOnce_, [this] {
        if (auto function = resolve(displayServicesPath, "DisplayServicesGetBrightness")) getBrightness_ = displayGetBrightnessEntry(*function);
    });
    return getBrightness_;
}

const std::optional<PrivateDisplayAPI::HDRQueries>& PrivateDisplayAPI::hdrQueries() {
    std::call_once(hdrOnce_, [this] {
        auto library = open(skyLightPath);
        if (!library) return;
        auto supported = library->symbol("CGSIsHDRSupported");
        auto enabled = library->symbol("CGSIsHDREnabled");
        if (supported && enabled) hdrQueries_ = HDRQueries{displayBooleanQueryEntry(*supported), displayBooleanQueryEntry(*enabled)};
    });
    return hdrQueries_;
}

std::optional<PropertyList> PrivateDisplayAPI::infoDictionary(std::uint32_t displayID) {
    const auto& create = createInfoDictionary();
    if (!create) return std::nullopt;
    auto info = (*create)(displayID);
    if (!info || !info->dictionary()) return std::nullopt;
    return info;
}

bool PrivateDisplayAPI::hasNativeBrightness(std::uint32_t displayID, DisplayConfiguration& displays) {
    // Built-in panels are settled before any private call is needed.
    if (displays.isBuiltin(displayID)) return true;
    // HDR rules out native brightness only for other vendors' displays, and only when it is both
    // supported and enabled. Without the HDR queries the decision falls through to the brightness
    // call below.
    if (displays.vendorNumber(displayID) != kAppleVendorNumber) {
        if (const auto& hdr = hdrQueries(); hdr && hdr->isHDRSupported(displayID) && hdr->isHDREnabled(displayID)) return false;
    }
    const auto& get = getBrightness();
    if (!get) return false;
    // The negative start value exposes a call that returns 0 without storing a brightness: -1
    // fails the final test, while a stored 0.0 passes.
    float brightness = -1.0f;
    const auto status = (*get)(displayID, &brightness);
    return status == 0 && brightness >= 0;
}

}  // namespace kelvory
