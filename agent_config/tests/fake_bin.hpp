#pragma once
// Test helpers for code that runs programs: a per-test temp dir with a bin/ folder for fake
// programs, and a synchronous runner for coroutines.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace agent_config::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return done.get();
}

inline void write_script(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// <tmp>/<prefix>-<pid>-<test name>/bin, removed again on destruction.
class FakeBinDir {
  public:
    explicit FakeBinDir(const std::string& prefix)
        : dir_(std::filesystem::temp_directory_path() /
               (prefix + "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "bin");
    }
    ~FakeBinDir() { std::filesystem::remove_all(dir_); }
    FakeBinDir(const FakeBinDir&) = delete;
    FakeBinDir& operator=(const FakeBinDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path bin() const { return dir_ / "bin"; }

  private:
    std::filesystem::path dir_;
};

}  // namespace agent_config::testing
