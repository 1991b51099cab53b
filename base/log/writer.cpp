/*
 * Moves log lines from the threads that produce them to a file on a thread of its own. Producers
 * append to a bounded queue under a mutex; the writer thread takes the whole queue as one batch
 * and passes it to the sink with the mutex released. The queue state is shared by the writer
 * object and its thread, so the thread can outlive the object. The daily file has no lock of its
 * own, so open it before giving it to the writer and then leave it to that thread.
 */
#include "base/log/writer.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace base::log {

// `mu` guards the queue, the counter and both flags. `capacity` and `sink` are set before the
// thread starts and not changed afterwards.
struct NonBlockingWriter::State {
    std::size_t capacity;
    Sink sink;
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable finished_cv;
    std::deque<QueuedLine> queue;
    std::size_t dropped = 0;
    bool closing = false;
    bool finished = false;
};

NonBlockingWriter::NonBlockingWriter(std::size_t capacity, Sink sink)
    : st_(std::make_shared<State>()) {
    st_->capacity = capacity;
    st_->sink = std::move(sink);
    // Started last, once the state is complete. The thread gets its own reference to the state and
    // never uses `this`.
    thread_ = std::thread(&NonBlockingWriter::run, st_);
}

NonBlockingWriter::~NonBlockingWriter() {
    shutdown(std::chrono::seconds(2));
}

bool NonBlockingWriter::try_push(QueuedLine line) {
    {
        std::lock_guard lock(st_->mu);
        // Lines already taken as a batch no longer count, so up to twice `capacity` lines can be
        // in memory. A push after shutdown began is also counted as dropped.
        if (st_->closing || st_->queue.size() >= st_->capacity) {
            ++st_->dropped;
            return false;
        }
        st_->queue.push_back(std::move(line));
    }
    st_->wake.notify_one();
    return true;
}

std::size_t NonBlockingWriter::dropped() const {
    std::lock_guard lock(st_->mu);
    return st_->dropped;
}

void NonBlockingWriter::run(std::shared_ptr<State> st) {
    std::vector<QueuedLine> batch;
    std::unique_lock lock(st->mu);
    while (true) {
        st->wake.wait(lock, [&] { return st->closing || !st->queue.empty(); });
        // Tested instead of `closing`, so lines queued before the shutdown still go through
        // another round.
        if (st->queue.empty()) {
            break;  // closing and drained
        }
        batch.assign(std::make_move_iterator(st->queue.begin()),
                     std::make_move_iterator(st->queue.end()));
        st->queue.clear();
        // Released during the sink call so that pushes do not wait for a slow disk.
        lock.unlock();
        st->sink(batch);
        batch.clear();
        lock.lock();
    }
    st->finished = true;
    st->finished_cv.notify_all();
}

bool NonBlockingWriter::shutdown(std::chrono::milliseconds timeout) {
    // The thread was already joined or detached by an earlier call, so this returns true even if
    // that call timed out. The destructor relies on this after an explicit shutdown.
    if (!thread_.joinable()) {
        return true;
    }
    std::unique_lock lock(st_->mu);
    st_->closing = true;
    st_->wake.notify_one();
    const bool done = st_->finished_cv.wait_for(lock, timeout, [&] { return st_->finished; });
    lock.unlock();
    if (done) {
        thread_.join();
    } else {
        thread_.detach();  // the thread keeps `st_` (and the sink) alive by itself
    }
    return done;
}

DailyFile::DailyFile(std::filesystem::path dir, std::string prefix)
    : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

DailyFile::~DailyFile() = default;

std::filesystem::path DailyFile::path_for(SystemTime t) const {
    return dir_ / fmt::format("{}.{}", prefix_, format_utc_date(t));
}

Result<> DailyFile::switch_to(const std::string& date) {
    const auto path = dir_ / fmt::format("{}.{}", prefix_, date);
    // Logs hold request details: the user's own, whatever the umask or an older file's mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail("{}: {}", path.string(), std::strerror(errno));
    }
    (void)::fchmod(fd, 0600);
    // Replaced only after the new file is open; on failure the descriptor and date stay as they
    // were, which write() relies on to go on with the old file.
    fd_.reset(fd);
    date_ = date;
    return {};
}

Result<> DailyFile::open_for(SystemTime now) {
    return switch_to(format_utc_date(now));
}

void DailyFile::write(std::vector<QueuedLine>& batch) {
    std::string chunk;
    auto flush = [&] {
        for (std::size_t off = 0; off < chunk.size() && fd_;) {
            const ssize_t n = ::write(fd_.get(), chunk.data() + off, chunk.size() - off);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;  // disk full or similar: the lines are lost, logging goes on
            }
            // Continues after a partial write: if 60 of 100 bytes were taken, the next call writes
            // the other 40.
            off += static_cast<std::size_t>(n);
        }
        chunk.clear();
    };
    for (QueuedLine& line : batch) {
        const std::string date = format_utc_date(line.time);
        if (date != date_) {
            // Writes the lines gathered for the old date first; otherwise they would land in the
            // new date's file.
            flush();
            if (auto r = switch_to(date); !r) {
                std::fprintf(stderr, "Couldn't create writer for logs: %s\n",
                             r.error().message.c_str());
                date_ = date;  // report once per date, keep the previous file
            }
        }
        chunk += line.text;
    }
    flush();
}

}  // namespace base::log
