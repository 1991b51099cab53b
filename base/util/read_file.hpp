#pragma once
// Reads a whole file that someone else may have placed or may swap while we look: the checks run
// on the opened descriptor, never on the path, the size is bounded, and a FIFO cannot block.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace base {

struct ReadFileOptions {
    // The most bytes read. A larger file is an error ("the file is larger than N bytes"), or with
    // `truncate` its first max_bytes are the result (for files whose size the kernel does not
    // know, such as those under /proc).
    std::size_t max_bytes = std::size_t{1} << 20;
    bool truncate = false;
    // Refuse a symbolic link as the last part of the path (O_NOFOLLOW).
    bool no_follow = false;
    // Only a file owned by the effective user...
    bool owned_by_us = false;
    // ...and (independently) one that neither group nor others may write.
    bool not_shared_writable = false;
    // Runs on the opened descriptor before anything else is checked or read; its error is the
    // result.
    std::function<Result<void>(int fd)> check_opened;
};

// The file's bytes. Only a regular file is read. Errors: the operating system's text
// ("No such file or directory (os error 2)"), "not a regular file", "the file is larger than N
// bytes", "the file belongs to another user", "the file is writable by others".
Result<std::string> read_file_bounded(const std::filesystem::path& path,
                                      const ReadFileOptions& options = {});

}  // namespace base
