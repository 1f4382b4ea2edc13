#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/dispatch/DispatchSource.hpp"

namespace kelvory {

// Event flags of a vnode source (data() of its handler is a mask of these).
namespace VnodeEvent {
inline constexpr std::uintptr_t deleted = 0x1;  // the file was unlinked or replaced at its path
inline constexpr std::uintptr_t write = 0x2;
inline constexpr std::uintptr_t extend = 0x4;   // reported together with write (Linux cannot tell them apart)
inline constexpr std::uintptr_t attrib = 0x8;
inline constexpr std::uintptr_t link = 0x10;    // a link count change; reported as attrib too
inline constexpr std::uintptr_t rename = 0x20;  // the file itself was renamed
inline constexpr std::uintptr_t revoke = 0x40;  // its file system went away
inline constexpr std::uintptr_t all = 0x7f;
}  // namespace VnodeEvent

// Watches one file (inotify on the file and on its folder) and reports what happens to
// it as VnodeEvent flags, merged while the queue is busy. Another file renamed over the
// watched one reports `deleted` (the watched file lost its name), as does an unlink.
class VnodeSource final : public DispatchSource {
public:
    // Fails when the file cannot be watched (missing, no permission).
    static std::expected<std::shared_ptr<VnodeSource>, std::error_code> make(
        const std::filesystem::path& path, std::uintptr_t mask, DispatchQueuePtr queue);

    VnodeSource(int inotify, std::string name, std::uintptr_t mask, DispatchQueuePtr queue);
    ~VnodeSource() override;

    // The flags of the event being handled.
    std::uintptr_t events() const { return data(); }

private:
    void start() override;
    void stop() override;
    void readEvents();  // on the source thread

    int inotify_;
    int fileWatch_ = -1;
    int folderWatch_ = -1;
    std::string name_;
    std::uintptr_t mask_;
    std::uint64_t watch_ = 0;
    bool folderDone_ = false;
};

}  // namespace kelvory
