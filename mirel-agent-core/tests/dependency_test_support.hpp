#pragma once
// Stand-in machines for the dependency tests: a bin directory of scripted tools, a home
// directory, and a probe context whose PATH and HOME point at them.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/tests/process_test_support.hpp"
#include "mirel-agent-core/src/dependency/probe.hpp"

namespace dep_test {

namespace fs = std::filesystem;
using proc_test::read_file;
using proc_test::TempDir;

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A /bin/sh script; `body` follows the shebang line.
inline void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
}

// A tool printing `out` for every call and exiting with `code`.
inline std::string prints(const std::string& out, int code = 0) {
    return "printf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n";
}

struct StubMachine {
    TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path home = dir.path() / "home";

    // `system_path`: also the real /usr/bin and /bin after the stand-ins.
    explicit StubMachine(bool system_path = false) : system_path_(system_path) {
        fs::create_directories(bin);
        fs::create_directories(home);
        fs::create_symlink("/usr/bin/which", bin / "which");
    }

    fs::path tool(const std::string& name, const std::string& body) {
        write_script(bin / name, body);
        return bin / name;
    }
    fs::path file_tool(const fs::path& path, const std::string& body) {
        write_script(path, body);
        return path;
    }

    std::shared_ptr<mirel_agent_core::ProbeContext> ctx(mirel_agent_core::DetectionPaths paths = {}) {
        auto c = std::make_shared<mirel_agent_core::ProbeContext>();
        c->env = {{"PATH", system_path_ ? bin.string() + ":/usr/bin:/bin" : bin.string()},
                  {"HOME", home.string()}};
        c->paths = std::move(paths);
        return c;
    }

  private:
    bool system_path_;
};

}  // namespace dep_test
