#pragma once
// The test process's own standard output and error sent to a file while a ConsoleCapture lives:
// the logger's console lines and whatever a child that inherits them prints land there, which is
// what the user would see on the console. Keep gtest checks out of its scope (they print there).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace base::test {

class ConsoleCapture {
  public:
    explicit ConsoleCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stdout);
        std::fflush(stderr);
        // Close-on-exec: children started meanwhile must not get the real console.
        saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        saved_err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~ConsoleCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(stdout);
        std::fflush(stderr);
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

  private:
    std::filesystem::path file_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

}  // namespace base::test
