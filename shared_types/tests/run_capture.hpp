#pragma once
// Runs a shell command (a node oracle script) and returns its standard output.
#include <cstdio>
#include <memory>
#include <string>

namespace shared_types::testing {

inline std::string run_capture(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string text;
    char buf[4096];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get()))
        text += buf;
    return text;
}

}  // namespace shared_types::testing
