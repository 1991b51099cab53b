/*
 * Writes the configured icon's RGBA pixels to a PNG file through gdk-pixbuf and returns its error
 * text on failure.
 */
#include "zudad-ozizu-zavavu/gui/icon_png.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "zudad-ozizu-zavavu/config/app_config.hpp"

namespace zudad::gui {

base::Result<> save_icon_png(const std::filesystem::path& path, int size) {
    auto rgba = config::window_icon_rgba(size);
    // The pixbuf borrows the pixels, so rgba must outlive it; a row takes size * 4 bytes, 128 at
    // size 32.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size,
                                                 size, size * 4, nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (saved)
        return {};
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return base::fail("{}", text);
}

}  // namespace zudad::gui
