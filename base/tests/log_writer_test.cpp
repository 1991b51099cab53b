/*
 * Tests the two halves of file logging: the bounded queue with its own writer thread, and the
 * daily file that batches are written to. Callers push lines without waiting, the thread hands
 * them in batches to a sink, and shutdown closes the queue and waits a limited time for the rest.
 * A sink that blocks on demand makes the full queue and the timeout repeatable. The daily file
 * tests call DailyFile directly, with no thread, and check the change of date and the file modes.
 */
#include "base/log/writer.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/tests/process_test_support.hpp"
#include "base/util/private_dirs.hpp"

namespace {

using namespace std::chrono;
using base::log::NonBlockingWriter;
using base::log::QueuedLine;

// The text is just the number, so a test can compare which lines arrived and in what order.
QueuedLine line(int i) {
    return {system_clock::now(), std::to_string(i)};
}

// A sink that holds the writer thread on its first batch until released.
struct GatedSink {
    std::promise<void> started;
    std::shared_future<void> release;
    std::mutex mu;
    std::vector<std::string> got;
    bool first = true;

    explicit GatedSink(std::shared_future<void> r) : release(std::move(r)) {}
    // The returned function points at this object, so the sink must outlive the writer thread that
    // calls it.
    NonBlockingWriter::Sink fn() {
        return [this](std::vector<QueuedLine>& batch) {
            bool wait = false;
            {
                std::lock_guard lock(mu);
                for (auto& l : batch)
                    got.push_back(l.text);
                // Only the first batch waits. This also keeps started from being set twice, which
                // would throw. The lock is released before the wait, so mu is not held while the
                // thread is blocked.
                wait = std::exchange(first, false);
            }
            if (wait) {
                started.set_value();
                release.wait();
            }
        };
    }
};

TEST(NonBlockingWriter, FullQueueDropsNewLinesWithoutWaiting) {
    std::promise<void> gate;
    GatedSink sink(gate.get_future().share());
    NonBlockingWriter writer(10, sink.fn());
    ASSERT_TRUE(writer.try_push(line(0)));
    ASSERT_EQ(sink.started.get_future().wait_for(seconds(10)), std::future_status::ready);

    const auto t0 = steady_clock::now();
    int accepted = 0;
    for (int i = 1; i <= 1000; ++i)
        accepted += writer.try_push(line(i)) ? 1 : 0;
    EXPECT_LT(steady_clock::now() - t0, seconds(2));  // the stuck writer never held a caller
    EXPECT_EQ(accepted, 10);
    EXPECT_EQ(writer.dropped(), 990u);

    gate.set_value();
    EXPECT_TRUE(writer.shutdown(seconds(10)));
    std::vector<std::string> want;
    for (int i = 0; i <= 10; ++i)
        want.push_back(std::to_string(i));
    EXPECT_EQ(sink.got, want);  // the oldest lines kept, in order
}

TEST(NonBlockingWriter, ShutdownWritesQueuedLinesAndGivesUpAfterTimeout) {
    std::vector<std::string> got;
    {
        // The capacity is above the 50'000 lines pushed, so none may be refused however slowly the
        // thread runs.
        NonBlockingWriter writer(100'000, [&](std::vector<QueuedLine>& b) {
            for (auto& l : b)
                got.push_back(l.text);
        });
        for (int i = 0; i < 50'000; ++i)
            ASSERT_TRUE(writer.try_push(line(i)));
        // A true result means the sink has received everything, so got can be read below without a
        // lock.
        EXPECT_TRUE(writer.shutdown(seconds(20)));
        EXPECT_FALSE(writer.try_push(line(-1)));  // closed
    }
    ASSERT_EQ(got.size(), 50'000u);
    EXPECT_EQ(got.back(), "49999");

    std::promise<void> gate;
    auto sink = std::make_shared<GatedSink>(gate.get_future().share());
    // The lambda shares ownership of the sink because the thread goes on after shutdown times out
    // and may still be using it when the test returns.
    NonBlockingWriter stuck(10, [sink](std::vector<QueuedLine>& b) { sink->fn()(b); });
    stuck.try_push(line(0));
    ASSERT_EQ(sink->started.get_future().wait_for(seconds(10)), std::future_status::ready);
    const auto t0 = steady_clock::now();
    // The sink is still blocked, so shutdown has to give up at its limit and report false.
    EXPECT_FALSE(stuck.shutdown(milliseconds(100)));
    EXPECT_LT(steady_clock::now() - t0, seconds(5));
    gate.set_value();  // let the detached thread finish
}

using proc_test::read_file;

TEST(DailyFile, UnopenableNextDayKeepsWritingToTheOpenFile) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "daily_file_next_day";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    base::log::DailyFile file(dir, "app.log");
    const auto day1 = sys_days(2026y / December / 16d) + hours(23);
    // 23:00 on the 16th plus two hours is 01:00 on the 17th, so one batch crosses the date.
    const auto day2 = day1 + hours(2);
    std::filesystem::create_directory(dir / "app.log.2026-12-17");  // blocks the next file
    ASSERT_TRUE(file.open_for(day1));
    std::vector<QueuedLine> batch{{day1, "one\n"}, {day2, "two\n"}, {day2, "three\n"}};
    testing::internal::CaptureStderr();
    file.write(batch);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(dir / "app.log.2026-12-16"), "one\ntwo\nthree\n");
    EXPECT_NE(err.find("Couldn't create writer for logs: "), std::string::npos) << err;
    // The search starts at index 1 to skip a message at the very beginning. Lines two and three
    // both need the blocked file, yet only the first of them may report it.
    EXPECT_EQ(err.find("Couldn't", 1), std::string::npos) << "reported once per date";
}

// Logs and projects are the user's alone, even under a permissive umask.
TEST(PrivateFiles, LogFilesAre0600AndCreatedDirectories0700) {
    namespace fs = std::filesystem;
    const auto root = fs::path(testing::TempDir()) / "private_files";
    fs::remove_all(root);
    fs::create_directories(root / "kept");
    // Mode 0755, wider than what the function creates, so that a change to the existing directory
    // would show.
    fs::permissions(root / "kept", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    // With a umask of 0 nothing is masked out, so narrow modes can only come from the code under
    // test.
    const mode_t old_umask = ::umask(0);
    const std::error_code made = base::create_private_directories(root / "kept" / "a" / "b");
    // Creating what already exists must succeed too.
    const std::error_code again = base::create_private_directories(root / "kept" / "a" / "b");
    base::log::DailyFile file(root / "kept" / "a" / "b", "app.log");
    const auto day = sys_days(2026y / December / 16d);
    const bool opened = file.open_for(day).has_value();
    // An older file with a wider mode is narrowed when it is opened again.
    std::ofstream(root / "kept" / "wide.2026-12-16") << "x";
    fs::permissions(root / "kept" / "wide.2026-12-16", fs::perms::all);
    base::log::DailyFile wide(root / "kept", "wide");
    const bool reopened = wide.open_for(day).has_value();
    ::umask(old_umask);

    // Results are checked only now, after the umask is restored, because a failed ASSERT returns
    // at once and would leave it at 0.
    ASSERT_FALSE(made) << made.message();
    ASSERT_FALSE(again) << again.message();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(reopened);
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode(root / "kept" / "a"), fs::perms::owner_all);
    EXPECT_EQ(mode(root / "kept" / "a" / "b"), fs::perms::owner_all);
    EXPECT_EQ(mode(root / "kept" / "a" / "b" / "app.log.2026-12-16"),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(root / "kept" / "wide.2026-12-16"),
              fs::perms::owner_read | fs::perms::owner_write);
    // A directory that was there already is not changed.
    EXPECT_NE(mode(root / "kept"), fs::perms::owner_all);
    // A file in the way is an error, not a success.
    EXPECT_TRUE(base::create_private_directories(root / "kept" / "wide.2026-12-16"));
}

}  // namespace
