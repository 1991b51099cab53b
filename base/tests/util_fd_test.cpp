/*
 * Checks UniqueFd against the kernel's own view of which descriptors are open, and
 * read_file_bounded against real files, links, a FIFO, directories and /proc. The ReadFileTest
 * cases build their inputs in a temporary directory that is removed with the fixture. Errors are
 * compared by their displayed text, so a change of wording fails these tests too.
 */
#include "base/util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "base/tests/process_test_support.hpp"
#include "base/util/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

// Only EBADF means that the number is not open. The kernel reuses the lowest free number, so a
// check for "closed" holds only while nothing has opened a descriptor since.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueFd, ClosesExactlyWhatItOwnsWhenDroppedMovedOrReset) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    {
        base::UniqueFd a(p[0]);
        base::UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), p[0]);
        base::UniqueFd c(p[1]);
        c = std::move(b);  // closes the write end c held, takes the read end
        EXPECT_FALSE(is_open(p[1]));
        EXPECT_TRUE(is_open(p[0]));
        c = std::move(c);  // self-move keeps it
        EXPECT_TRUE(is_open(p[0]));
    }
    // Only c still owned the read end when the block ended; a and b had been emptied by the moves.
    EXPECT_FALSE(is_open(p[0]));

    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    base::UniqueFd r(p[0]);
    // The temporary is destroyed at the end of this statement and must leave the descriptor open,
    // since release() gave it up. From here on the test has to close it by hand.
    const int raw = base::UniqueFd(p[1]).release();
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
    r.reset(r.get());  // resetting to the same descriptor must not close it
    EXPECT_TRUE(is_open(p[0]));
    r.reset();
    EXPECT_FALSE(is_open(p[0]));
}

class ReadFileTest : public ::testing::Test {
  protected:
    // The temporary stream is closed before the path is returned, so the bytes are in the file
    // when a test reads it.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    proc_test::TempDir dir;
};

TEST_F(ReadFileTest, SizeCapFailsOrTruncatesAtExactlyTheLimit) {
    const std::string big(200000, 'x');  // several read chunks
    const auto file = write("big", big);
    struct Case {
        std::size_t max;
        bool truncate;
        std::optional<std::size_t> read;  // nullopt: the size error
    };
    // With 200000 bytes, a limit of 200000 returns the whole file, while 199999 is an error or,
    // with truncate, gives the first 199999 bytes. A file that ends exactly at the limit must not
    // count as too large, and a limit of 0 follows the same rule.
    const Case cases[] = {
        {big.size(), false, big.size()},
        {big.size() + 1, false, big.size()},
        {big.size() - 1, false, std::nullopt},
        {0, false, std::nullopt},
        {big.size() - 1, true, big.size() - 1},
        {70000, true, 70000},
        {0, true, 0},
    };
    for (const auto& c : cases) {
        base::ReadFileOptions options;
        options.max_bytes = c.max;
        options.truncate = c.truncate;
        auto got = base::read_file_bounded(file, options);
        if (c.read) {
            ASSERT_TRUE(got) << c.max << ": " << got.error().display();
            EXPECT_EQ(*got, big.substr(0, *c.read));
        } else {
            ASSERT_FALSE(got) << c.max;
            EXPECT_EQ(got.error().display(),
                      fmt::format("the file is larger than {} bytes", c.max));
        }
    }
    // The kernel reports no size for /proc files: the read loop alone bounds them.
    base::ReadFileOptions proc;
    proc.max_bytes = 5;
    proc.truncate = true;
    // The status file starts with its "Name:" field, which is exactly the five bytes allowed.
    EXPECT_EQ(base::read_file_bounded("/proc/self/status", proc).value(), "Name:");
}

TEST_F(ReadFileTest, RefusesLinksWhenAskedAndAnythingButARegularFile) {
    const auto target = write("target", "secret");
    const fs::path link = dir.path() / "link";
    fs::create_symlink(target, link);
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Links are followed by default. With no_follow the same path fails with the text of ELOOP,
    // while the regular target stays readable under that option.
    EXPECT_EQ(base::read_file_bounded(link).value(), "secret");
    base::ReadFileOptions no_follow;
    no_follow.no_follow = true;
    EXPECT_EQ(base::read_file_bounded(link, no_follow).error().display(),
              "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(base::read_file_bounded(target, no_follow).value(), "secret");

    // A FIFO nobody writes would block a plain open.
    EXPECT_EQ(base::read_file_bounded(fifo).error().display(), "not a regular file");
    // A directory gets the system's own EISDIR text, unlike the FIFO above with its general
    // message.
    EXPECT_EQ(base::read_file_bounded(dir.path()).error().display(),
              "Is a directory (os error 21)");
    EXPECT_EQ(base::read_file_bounded(dir.path() / "missing").error().display(),
              "No such file or directory (os error 2)");
}

TEST_F(ReadFileTest, OwnershipChecksAndTheCallersCheckRunOnTheOpenedFile) {
    const auto file = write("shared", "text");
    base::ReadFileOptions options;
    options.owned_by_us = true;
    options.not_shared_writable = true;
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(base::read_file_bounded(file, options).value(), "text");
    ::chmod(file.c_str(), 0620);
    EXPECT_EQ(base::read_file_bounded(file, options).error().display(),
              "the file is writable by others");
    ::chmod(file.c_str(), 0600);
    // Only root can give a file away, and root can still open it with mode 0600. The mode passes
    // the writable check, so the owner is the only reason left to refuse it.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(base::read_file_bounded(file, options).error().display(),
                  "the file belongs to another user");
    }

    // The check sees the descriptor before anything else, even for a directory.
    int seen = -1;
    // Clears the two ownership options, so that only the callback can refuse. A directory would
    // otherwise give "Is a directory", so "outside" shows which check came first.
    options = {};
    options.check_opened = [&](int fd) -> base::Result<void> {
        seen = fd;
        return base::fail("outside");
    };
    EXPECT_EQ(base::read_file_bounded(dir.path(), options).error().display(), "outside");
    // seen started at -1, so this proves that the callback ran. The descriptor is closed again
    // after the refusal: a callback may look at it during the call but not keep it.
    EXPECT_GE(seen, 0);
    EXPECT_FALSE(is_open(seen));
}

}  // namespace
