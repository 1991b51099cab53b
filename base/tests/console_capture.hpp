#pragma once
// The test process's own standard output and error (or just the streams named) sent to a file
// while a ConsoleCapture lives: the logger's console lines and whatever a child that inherits them
// prints land there, which is what the user would see on the console. Keep gtest checks out of
// the scope of a capture of standard output (they print there). The file goes with the capture.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace base::test {

class ConsoleCapture {
  public:
    explicit ConsoleCapture(std::filesystem::path file, std::vector<int> fds = {1, 2})
        : file_(std::move(file)) {
        std::fflush(stdout);
        std::fflush(stderr);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (const int target : fds) {
            // Close-on-exec: children started meanwhile must not get the real console.
            saved_.emplace_back(target, ::fcntl(target, F_DUPFD_CLOEXEC, 3));
            ::dup2(fd, target);
        }
        ::close(fd);
    }
    ~ConsoleCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (const auto& [target, saved] : saved_) {
            ::dup2(saved, target);
            ::close(saved);
        }
        std::error_code ec;
        std::filesystem::remove(file_, ec);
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
    std::vector<std::pair<int, int>> saved_;  // stream, its copy
};

}  // namespace base::test
