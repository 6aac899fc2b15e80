#pragma once
// The three tray images, 32 x 32 straight-alpha RGBA (4096 bytes each). The
// idle image is also the main window's icon.
#include <array>
#include <cstdint>

namespace kalvora {
extern const std::array<std::uint8_t, 4096> TRAY_IDLE;
extern const std::array<std::uint8_t, 4096> TRAY_RECORDING;
extern const std::array<std::uint8_t, 4096> TRAY_TRANSCRIBING;
}  // namespace kalvora
