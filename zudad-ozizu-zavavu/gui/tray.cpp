/*
 * Puts a status icon with a menu on the desktop through AppIndicator. The menu is described as
 * plain entries made from a state, turned into GTK widgets, and replaced as a whole when the state
 * changes. Each clickable item carries its id as object data; its activate signal brings that id
 * to the caller's callback. The icon file must be on disk before the indicator is created, and the
 * indicator must exist before a menu is set.
 */
#include "zudad-ozizu-zavavu/gui/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "zudad-ozizu-zavavu/config/app_config.hpp"
#include "zudad-ozizu-zavavu/gui/icon_png.hpp"

namespace zudad::gui {

// The values after id and label are separator, check, sensitive and active, in that order. Only
// the stop item's sensitivity and the autostart item's mark depend on the state.
std::vector<TrayEntry> tray_menu_entries(const TrayMenuState& state) {
    return {
        {"show", "显示主窗口"},
        {"", "", true},
        {"services_restart", "重启服务"},
        {"services_stop", "停止服务", false, false, state.stop_enabled},
        {"", "", true},
        {"autolaunch", "开机自启动", false, true, true, state.autolaunch_checked},
        {"", "", true},
        {"quit", "退出"},
    };
}

// Menu items hold this object's address as signal data, so it sits behind a unique_ptr and must
// not move while they live.
struct Tray::Impl {
    AppIndicator* indicator = nullptr;
    GtkMenu* menu = nullptr;
    OnItem on_item;

    static void on_activate(GtkMenuItem* item, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mirel-id"));
        if (id && impl->on_item)
            impl->on_item(id);
    }

    GtkMenu* build(const TrayMenuState& state) {
        GtkWidget* m = gtk_menu_new();
        for (const auto& e : tray_menu_entries(state)) {
            GtkWidget* w;
            if (e.separator) {
                w = gtk_separator_menu_item_new();
            } else if (e.check) {
                w = gtk_check_menu_item_new_with_label(e.label.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.active);
            } else {
                w = gtk_menu_item_new_with_label(e.label.c_str());
            }
            gtk_widget_set_sensitive(w, e.sensitive);
            if (!e.separator) {
                // The entries are temporary, so the item gets its own copy of the id, which g_free
                // releases with the item.
                g_object_set_data_full(G_OBJECT(w), "mirel-id", g_strdup(e.id.c_str()), g_free);
                // Connected after the check mark is set, so building does not count as a click.
                g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
        }
        gtk_widget_show_all(m);
        return GTK_MENU(m);
    }
};

base::Result<std::unique_ptr<Tray>> Tray::create(const std::filesystem::path& icon_dir,
                                                 OnItem on_item, TrayMenuState state) {
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    if (ec)
        return base::fail("无法创建图标目录 {}: {}", icon_dir.string(), ec.message());
    // The indicator gets the directory as its icon path and the file name without .png as the icon
    // name, so these must agree.
    auto icon = icon_dir / "mirel-tray-icon.png";
    if (auto saved = save_icon_png(icon, config::kIconSize); !saved)
        return base::fail("无法写入托盘图标: {}", saved.error().message);
    std::unique_ptr<Tray> tray(new Tray);
    tray->impl_ = std::make_unique<Impl>();
    tray->impl_->on_item = std::move(on_item);
    tray->impl_->indicator = app_indicator_new_with_path(
        "zudad-ozizu-zavavu", "mirel-tray-icon", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
        icon_dir.c_str());
    if (!tray->impl_->indicator)
        return base::fail("无法创建托盘图标");
    app_indicator_set_title(tray->impl_->indicator, std::string(config::kProductName).c_str());
    app_indicator_set_status(tray->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    // Comes last because it needs both impl_ and the indicator.
    tray->set_menu(state);
    return tray;
}

Tray::~Tray() {
    if (!impl_)
        return;
    // Null if create() failed before or at making the indicator, as the unfinished Tray is
    // destroyed then too.
    if (impl_->indicator)
        g_object_unref(impl_->indicator);
}

// Builds a whole new menu instead of changing items, so widget pointers taken from the old one
// must not be kept.
void Tray::set_menu(const TrayMenuState& state) {
    GtkMenu* fresh = impl_->build(state);
    // The indicator keeps its own reference; the old menu goes with it.
    app_indicator_set_menu(impl_->indicator, fresh);
    impl_->menu = fresh;
}

// Reads the live widgets back instead of calling tray_menu_entries again, so it shows what the
// menu really holds, including a mark the user has toggled.
std::vector<TrayEntry> Tray::entries() const {
    std::vector<TrayEntry> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
    for (GList* l = children; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        TrayEntry e;
        if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
            e.separator = true;
        } else {
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "mirel-id"));
            e.id = id ? id : "";
            e.label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
            e.check = GTK_IS_CHECK_MENU_ITEM(w);
            if (e.check)
                e.active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
        }
        e.sensitive = gtk_widget_get_sensitive(w);
        out.push_back(std::move(e));
    }
    // Frees only the list; the widgets belong to the menu.
    g_list_free(children);
    return out;
}

// Takes the same path as a click: the activate signal, then on_activate, then the callback. A
// check item also flips its mark.
void Tray::activate(std::string_view id) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
    for (GList* l = children; l; l = l->next) {
        const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "mirel-id"));
        // Separators have no id and are skipped. An insensitive item is ignored as it would be for
        // a user, and an unknown id does nothing.
        if (item_id && id == item_id && gtk_widget_get_sensitive(GTK_WIDGET(l->data)))
            gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
    }
    g_list_free(children);
}

GtkMenu* Tray::menu() const {
    return impl_->menu;
}

}  // namespace zudad::gui
