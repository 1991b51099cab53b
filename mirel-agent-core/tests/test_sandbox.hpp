#pragma once
// Every test process that can reach a stop of the services runs it in a sandbox of its own
// (MIREL_TEST_SANDBOX): the file server's PID file lives there, the DevTools clean-ups take only
// servers installed there, and only an installation there has a mark, so a test never ends this
// user's DevTools servers, browsers or another test's file server. Programs the tests start get the same value (sandbox_env_entry).
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/process/env.hpp"

namespace test_sandbox {

inline const std::filesystem::path& dir() {
    // Never destroyed: the removal at exit still reads it.
    static const std::filesystem::path* path = [] {
        char templ[] = "/tmp/mirel-test-sandbox-XXXXXX";
        std::filesystem::path made = ::mkdtemp(templ) ? templ : "/tmp/mirel-test-sandbox";
        std::error_code ec;
        std::filesystem::create_directories(made, ec);
        ::setenv("MIREL_TEST_SANDBOX", made.c_str(), 1);
        (void)base::process_env().set("MIREL_TEST_SANDBOX", made.string());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir(), ignored);
        });
        return new std::filesystem::path(made);
    }();
    return *path;
}

// Set before main: nothing the tests run can see the process without it.
inline const bool kInstalled = !dir().empty();

inline std::pair<std::string, std::string> sandbox_env_entry() {
    return {"MIREL_TEST_SANDBOX", dir().string()};
}

}  // namespace test_sandbox
