/*
 * Opens a file once and does all the checking on that descriptor, so a path swapped afterwards
 * cannot change which file is judged and read. The caller's hook runs first, then type, owner,
 * mode and size are taken from a single fstat, and only then are bytes read. Each failure returns
 * early, and UniqueFd closes the descriptor.
 */
#include "base/util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "base/util/os_error.hpp"
#include "base/util/unique_fd.hpp"

namespace base {

Result<std::string> read_file_bounded(const std::filesystem::path& path,
                                      const ReadFileOptions& options) {
    // O_NONBLOCK: opening a FIFO must not hang the thread; it is cleared once the file is known
    // to be regular.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (options.no_follow)
        flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd)
        return fail(os_error_text(errno));
    if (options.check_opened) {
        if (auto checked = options.check_opened(fd.get()); !checked)
            return std::unexpected(std::move(checked.error()));
    }

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(os_error_text(errno));
    // A directory opens without error under O_RDONLY, so it is turned away here with the system's
    // own text.
    if (S_ISDIR(st.st_mode))
        return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode))
        return fail("not a regular file");
    if (options.owned_by_us && st.st_uid != ::geteuid())
        return fail("the file belongs to another user");
    if (options.not_shared_writable && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("the file is writable by others");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!options.truncate && size > options.max_bytes)
        return fail("the file is larger than {} bytes", options.max_bytes);

    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0)
        ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);

    std::string out;
    // The reported size is only a hint for the allocation, capped by the limit; the loop reads on
    // until end of file.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, options.max_bytes)));
    std::array<char, 65536> buf{};
    for (;;) {
        // One byte past the limit tells a file that grew beyond it from one that ends there.
        const std::size_t left = options.max_bytes - out.size();
        // With max_bytes 10 and no truncate, want is 11: a 10-byte file gives 10, then 0 at its
        // end, while 11 bytes fail below. With truncate, want drops to 0 once 10 are held.
        const std::size_t want =
            std::min(buf.size(), left) + (!options.truncate && left < buf.size() ? 1 : 0);
        if (want == 0)
            break;
        const ssize_t got = ::read(fd.get(), buf.data(), want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        if (got == 0)
            break;
        // Keeps out.size() within max_bytes, without which the subtraction for left would wrap.
        if (out.size() + static_cast<std::size_t>(got) > options.max_bytes)
            return fail("the file is larger than {} bytes", options.max_bytes);
        out.append(buf.data(), static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace base
