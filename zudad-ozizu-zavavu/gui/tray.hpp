#pragma once
// The tray icon "main" with Ayatana AppIndicator (StatusNotifierItem over D-Bus; without a host
// on the bus the library falls back on its own). The menu is replaced whole, never edited.
// Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

typedef struct _GtkMenu GtkMenu;

namespace zudad::gui {

struct TrayMenuState {
    bool stop_enabled = true;
    bool autolaunch_checked = false;
};

struct TrayEntry {
    std::string id;  // empty for a separator
    std::string label;
    bool separator = false;
    bool check = false;
    bool sensitive = true;
    bool active = false;
    friend bool operator==(const TrayEntry&, const TrayEntry&) = default;
};

// The eight entries in their order, for a state.
std::vector<TrayEntry> tray_menu_entries(const TrayMenuState& state);

class Tray {
  public:
    using OnItem = std::function<void(std::string_view id)>;

    // Writes the icon (32 x 32 PNG) into `icon_dir` and creates the indicator with its menu.
    static base::Result<std::unique_ptr<Tray>> create(const std::filesystem::path& icon_dir,
                                                      OnItem on_item, TrayMenuState state);
    ~Tray();

    void set_menu(const TrayMenuState& state);
    // The menu as it is now, read back from its widgets.
    std::vector<TrayEntry> entries() const;
    // As if the user chose the item (tests).
    void activate(std::string_view id);
    GtkMenu* menu() const;

  private:
    Tray() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zudad::gui
