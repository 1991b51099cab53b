#pragma once
// Tests' handle on the sidecar stand-in (sidecar_standin.cpp): install it under a sidecar's name,
// give it its behaviour, read what it recorded.
//
//   auto lanproxy = standin::install(dir / "resources" / "binaries", "mirel-lanproxy");
//   lanproxy.control({{"listen_port", port}});
//   … start it …
//   auto rec = lanproxy.wait_record();          // argv, env, pid, pgid, grandchild_pid, daemon_pid
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log/capture.hpp"

namespace standin {

inline std::filesystem::path program() {
    return std::filesystem::path(MIREL_BINARY_DIR) / "test-programs" / "sidecar_standin";
}

struct Sidecar {
    std::filesystem::path exe;

    void control(const nlohmann::json& behaviour) const {
        std::ofstream(exe.string() + ".control.json") << behaviour.dump();
    }
    std::filesystem::path record_path() const { return exe.string() + ".record.jsonl"; }

    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_path());
        std::string line;
        while (std::getline(in, line)) {
            auto doc = nlohmann::json::parse(line, nullptr, false);
            if (!doc.is_discarded())
                out.push_back(std::move(doc));
        }
        return out;
    }

    // The n-th record (1-based) once written; nullopt after `limit`.
    std::optional<nlohmann::json> wait_record(
        std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto all = records();
            if (all.size() >= n)
                return all[n - 1];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
};

// A copy (its own inode, so clean-ups of one sidecar never match another) with mode 0755.
inline Sidecar install(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    auto exe = dir / name;
    std::filesystem::copy_file(program(), exe,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    return Sidecar{exe};
}

// The messages of the captured records, in order.
inline std::vector<std::string> messages(const base::log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (auto& r : capture.records())
        out.push_back(r.message);
    return out;
}

}  // namespace standin
