#pragma once
// Replacing the AppImage the program runs from with a verified update.
//
// The new program is written next to the old one under a temporary name,
// given the old file's permission bits, flushed to disk and renamed over the AppImage in
// one step, so that at every instant the path holds either the old or the new
// program, whole. The old file is never moved or copied: until the rename it
// stays where it is, and after it nothing of it is kept. A new file left
// half-written by a killed install is cleared by the next one.
#include <cstdint>
#include <span>
#include <string>

#include "shell/result.h"

namespace shell::detail {

inline constexpr const char* NOT_AN_APPIMAGE = "install: the program is not running from an AppImage";

// `update` is the downloaded file: the new AppImage itself, or a
// gzip-compressed tar archive whose first entry named "*.AppImage" it is.
// `appimage` is the path of the AppImage the program runs from.
Result<void> install_appimage(const std::string& appimage, std::span<const std::uint8_t> update);

}  // namespace shell::detail
