#pragma once
// Temporary directories and files for the session-file tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace agent_abstraction::session::testing {

// The log target of the scanner, the watcher and the process-wide lookups.
inline constexpr const char* kScannerLog = "agent_abstraction::session::session_file_scanner";

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "session-file-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Appends `text`, creating the file and its parents.
inline void write_file(const std::filesystem::path& p, const std::string& text = "{}\n") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::app) << text;
}

}  // namespace agent_abstraction::session::testing
