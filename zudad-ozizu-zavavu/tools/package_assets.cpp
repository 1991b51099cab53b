// The packed application's desktop files, written by scripts/package.sh:
//
//   package_assets --install-dir /opt/mirel-agent --out DIR
//
// gives DIR/icons/{32x32,128x128,256x256}.png and DIR/com.mirel.zudad-ozizu-zavavu.desktop, the
// menu entry whose Exec and Icon name the program and the icon under the installation directory
// (escaped, so any path reaches the program unchanged) and whose StartupWMClass is the windows'
// class.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "zudad-ozizu-zavavu/system/autostart.hpp"
#include "zudad-ozizu-zavavu/config/app_config.hpp"
#include "zudad-ozizu-zavavu/gui/icon_png.hpp"

namespace {

namespace fs = std::filesystem;

std::string menu_entry(const fs::path& install_dir) {
    using namespace zudad;
    // Both paths written into the entry describe the installed machine; nothing here checks that
    // they exist where the tool runs.
    const fs::path program = install_dir / std::string(config::kMainBinaryName);
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text += "Name=" + desktop_string_value(config::kProductName) + "\n";
    text += "Comment=" + desktop_string_value(config::kDescription) + "\n";
    // Exec goes through its own helper because launchers split that value into arguments, so plain
    // string escaping would not keep a path with spaces whole.
    text += "Exec=" + desktop_exec_value({program.string()}) + "\n";
    // This file name must match one that main writes: size 256 in its loop gives "256x256.png".
    text += "Icon=" + desktop_string_value((install_dir / "icons" / "256x256.png").string()) + "\n";
    text += "Terminal=false\nCategories=Development;Utility;\n";
    text += "StartupWMClass=" + desktop_string_value(config::kWindowClass) + "\n";
    return text;
}

int usage() {
    std::fprintf(stderr, "usage: package_assets --install-dir ABSOLUTE_PATH --out DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path install_dir, out;
    // Options come in pairs. With argc 5, i takes 1 and 3; with argc 4 only 1, and the unpaired
    // last argument is left for the parity check below.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--install-dir") == 0)
            install_dir = argv[i + 1];
        else if (std::strcmp(argv[i], "--out") == 0)
            out = argv[i + 1];
        else
            return usage();
    }
    // An even argc means an option without its value. An omitted --install-dir leaves an empty
    // path, which is not absolute, so it is refused here too; --out may be relative.
    if (argc % 2 == 0 || out.empty() || !install_dir.is_absolute())
        return usage();
    std::error_code ec;
    // A directory that already exists is no error, so a repeated run writes over the earlier
    // output.
    fs::create_directories(out / "icons", ec);
    if (ec) {
        std::fprintf(stderr, "package_assets: %s: %s\n", (out / "icons").c_str(), ec.message().c_str());
        return 1;
    }
    for (int size : {32, 128, 256}) {
        auto png = out / "icons" / (std::to_string(size) + "x" + std::to_string(size) + ".png");
        if (auto saved = zudad::gui::save_icon_png(png, size); !saved) {
            std::fprintf(stderr, "package_assets: %s: %s\n", png.c_str(), saved.error().message.c_str());
            return 1;
        }
    }
    auto entry = out / (std::string(zudad::kBundleIdentifier) + ".desktop");
    std::ofstream file(entry, std::ios::binary | std::ios::trunc);
    // Normalising works on the text alone, without touching the disk: "/opt/./mirel-agent" becomes
    // "/opt/mirel-agent".
    file << menu_entry(install_dir.lexically_normal());
    // Closing before the test flushes buffered text, so the single check covers a failed open,
    // write or flush.
    file.close();
    if (!file) {
        std::fprintf(stderr, "package_assets: cannot write %s\n", entry.c_str());
        return 1;
    }
    return 0;
}
