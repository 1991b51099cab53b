#pragma once
// Runs a program a test needs (a node oracle script, a key generator) to its end and returns its
// standard output. A failed start, a time-out or a non-zero exit fails the calling test, with the
// program's standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/process/command.hpp"

namespace base::test {

inline std::string run_capture(std::string program, std::vector<std::string> args) {
    base::ProcessSpec process_spec;
    process_spec.program = std::move(program);
    process_spec.args = std::move(args);
    process_spec.env = base::process_env().snapshot();
    const std::string line = base::command_line(process_spec);
    auto done = base::run_command_blocking(std::move(process_spec), std::chrono::minutes(2));
    if (!done) {
        ADD_FAILURE() << line << ": " << done.error().display();
        return {};
    }
    if (!done->status.success())
        ADD_FAILURE() << line << ": " << done->status.describe() << "\n" << done->err;
    return std::move(done->out);
}

}  // namespace base::test
