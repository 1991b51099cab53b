#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/util/unique_fd.hpp"

namespace {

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
    EXPECT_FALSE(is_open(p[0]));

    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    base::UniqueFd r(p[0]);
    const int raw = base::UniqueFd(p[1]).release();
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
    r.reset(r.get());  // resetting to the same descriptor must not close it
    EXPECT_TRUE(is_open(p[0]));
    r.reset();
    EXPECT_FALSE(is_open(p[0]));
}

}  // namespace
