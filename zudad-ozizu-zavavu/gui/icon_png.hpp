#pragma once
// The application's icon as a PNG file: the tray's picture and the packed application's menu icons.
#include <filesystem>

#include "base/result.hpp"

namespace zudad::gui {

// Writes the icon at `size` x `size` pixels to `path` (replacing it).
base::Result<> save_icon_png(const std::filesystem::path& path, int size);

}  // namespace zudad::gui
