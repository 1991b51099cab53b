/*
 * Keeps settings maps in memory, one shared instance per normalised path, and writes them back to
 * their files after a delay. A change updates the map under the store's lock, refreshes the secret
 * values held for it, then, when automatic saving is on, leaves an entry with the process-wide
 * saver, whose thread calls save() when the entry falls due. save() copies the map to text and
 * swaps it in through a temporary file, while open() and reload() read the file with a size limit
 * and parse it. The store's lock and the saver's lock are not held together: changes are scheduled
 * after the first is released, and saves run after the second is.
 */
#include "zudad-ozizu-zavavu/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/log/log.hpp"
#include "base/util/given_secrets.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace zudad {
namespace fs = std::filesystem;
using PlainJson = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStoreLog = "zudad::platform::store";

// Pending automatic saves of all stores, written by one thread when they fall due.
class Saver {
  public:
    static Saver& instance() {
        // Never destroyed: stores may still schedule saves while static objects go away.
        static auto* saver = [] {
            // The atexit handler is registered once, together with the object, so that changes
            // still waiting for their delay are written when the process exits normally.
            auto* s = new Saver();
            std::atexit([] { Saver::instance().flush(); });
            return s;
        }();
        return *saver;
    }

    // A second change replaces the entry and its due time, so a burst ends in one save. With a
    // delay of 100 ms, changes at 0 ms and 60 ms lead to a single write at about 160 ms.
    void schedule(const std::shared_ptr<SettingsStore>& store, Clock::time_point due) {
        {
            std::lock_guard lock(mu_);
            pending_[store.get()] = Entry{store, due};
        }
        // The thread may be sleeping without a deadline or until a later one, so it has to wake
        // and work out the earliest due time again.
        cv_.notify_one();
    }

    // The thread is not woken: at worst it wakes at the old deadline, finds nothing due and goes
    // back to waiting.
    void cancel(const SettingsStore* store) {
        std::lock_guard lock(mu_);
        pending_.erase(store);
    }

    // Runs the saves on the caller's thread whatever their due time, and returns when they have
    // finished. The entries are swapped out first because save() calls cancel(), which locks mu_
    // again; holding it here would deadlock.
    void flush() {
        std::map<const SettingsStore*, Entry> due;
        {
            std::lock_guard lock(mu_);
            due.swap(pending_);
        }
        for (auto& [raw, entry] : due) {
            if (auto store = entry.store.lock())
                save_logged(*store);
        }
    }

  private:
    struct Entry {
        // Weak, so a waiting save does not keep a store alive. The raw pointer used as the map key
        // serves as identity and is not dereferenced.
        std::weak_ptr<SettingsStore> store;
        Clock::time_point due;
    };

    // The members are already constructed when the body runs, so the thread can use them at once.
    // It is detached and loops for the life of the process, which requires that this object is
    // never destroyed.
    Saver() {
        std::thread([this] { run(); }).detach();
    }

    static void save_logged(SettingsStore& store) {
        if (auto saved = store.save(); !saved)
            MLOG_WARN(kStoreLog, "[Store] 保存 store 文件失败: {}", saved.error().display());
    }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (pending_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // pending_ is not empty here, so the maximum is replaced by a real due time.
            auto next = Clock::time_point::max();
            for (auto& [raw, entry] : pending_)
                next = std::min(next, entry.due);
            // After each wait the loop starts over instead of trusting the wake-up, since an entry
            // may have been added, postponed or cancelled meanwhile.
            if (Clock::now() < next) {
                cv_.wait_until(lock, next);
                continue;
            }
            std::vector<std::shared_ptr<SettingsStore>> ready;
            const auto now = Clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second.due <= now) {
                    if (auto store = it->second.store.lock())
                        ready.push_back(std::move(store));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            // save() takes this mutex through cancel(), and disk writes are slow, so the lock is
            // released while the collected stores are written. Changes made during that time can
            // still schedule new entries.
            lock.unlock();
            for (auto& store : ready)
                save_logged(*store);
            // Drops the references before the lock is taken again; otherwise a last reference
            // would go away, and the store's destructor run, under mu_.
            ready.clear();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<const SettingsStore*, Entry> pending_;
};

// Holds strong references and nothing removes an entry, so a store that was opened once stays
// loaded until the process ends, even when no caller keeps it.
struct Registry {
    std::mutex mu;
    std::map<fs::path, std::shared_ptr<SettingsStore>> stores;
};

Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// Creates the missing directories of `dir`, each with mode 0700.
base::Result<> make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return {};
    // Parents come first, since mkdir creates a single level. The comparison with the parent ends
    // the recursion at the root, whose parent is itself.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = make_private_dirs(dir.parent_path()); !parent)
            return parent;
    }
    // EEXIST is accepted because someone else may create the directory between the check above and
    // this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return base::fail("cannot create directory {}: {}", dir.string(), errno_text(errno));
    return {};
}

// write() may take fewer bytes than offered: if 4 of 10 are written, the loop goes on with the
// remaining 6. A call interrupted by a signal is repeated; another error leaves errno for the
// caller's message.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Until the rename, the old file stays untouched, so each failure before it only has to remove the
// temporary file. The sync comes before the rename so that the new name does not point to data
// that a crash could lose.
base::Result<> write_atomically(const fs::path& path, std::string_view bytes) {
    if (auto dir = make_private_dirs(path.parent_path()); !dir)
        return dir;
    // Placed beside the target because rename() cannot cross file systems.
    std::string tmpl = path.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0)
        return base::fail("cannot create temporary file for {}: {}", path.string(),
                          errno_text(errno));
    auto abandon = [&](std::string what) {
        // Saved first, since close() and unlink() may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return base::fail("{} {}: {}", what, path.string(), errno_text(err));
    };
    // The umask can take bits away from the mode given at creation; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0)
        return abandon("cannot set the mode of");
    if (!write_all(fd, bytes))
        return abandon("cannot write");
    if (::fsync(fd) != 0)
        return abandon("cannot sync");
    // Some file systems report a failed write only on close. The descriptor must not be closed a
    // second time, so this branch does not use abandon().
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return base::fail("cannot write {}: {}", path.string(), errno_text(err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return base::fail("cannot replace {}: {}", path.string(), errno_text(err));
    }
    // The rename itself must survive a crash too.
    int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure here does not turn the save into
    // an error.
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// nullopt: the file does not exist.
base::Result<std::optional<std::string>> read_file(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    // A missing file gives nullopt, but another failure, such as a denied permission, is an error.
    // Treating it as missing would open an empty store whose next save could replace the real
    // settings.
    if (ec || !fs::exists(st)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            return base::fail("{}: {}", path.string(), ec.message());
        return std::optional<std::string>{};
    }
    // Directories, pipes and devices are refused before the open, which could block on a pipe. A
    // link to a regular file passes, because status() follows links.
    if (!fs::is_regular_file(st))
        return base::fail("{}: not a regular file", path.string());
    // Refuses a large file before reading it. An error from file_size is passed over because the
    // read below checks the limit again.
    auto size = fs::file_size(path, ec);
    if (!ec && size > kStoreMaxFileBytes)
        return base::fail("{}: file larger than {} bytes", path.string(), kStoreMaxFileBytes);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return base::fail("{}: cannot be read: {}", path.string(), errno_text(errno));
    std::string text;
    // One byte more than the limit is requested, so a file that grew after the size check is
    // noticed: 33554433 bytes read means too large, 33554432 is still accepted.
    text.resize(kStoreMaxFileBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kStoreMaxFileBytes)
        return base::fail("{}: file larger than {} bytes", path.string(), kStoreMaxFileBytes);
    return std::optional<std::string>{std::move(text)};
}

base::Result<std::map<std::string, PlainJson, std::less<>>> load(const fs::path& path) {
    auto text = read_file(path);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::map<std::string, PlainJson, std::less<>>{};
    auto parsed = parse_store_text(**text);
    if (parsed.error)
        return base::fail("{}: {}", path.string(), *parsed.error);
    return std::move(parsed.data);
}

// The first word of a setting's path that names a secret ("auth.saved_keys.<account>":
// "saved_keys"), else the whole path.
std::string_view secret_word_or_path(std::string_view dotted) {
    // For "auth.saved_keys.x" the words tested are 0 to 4 and then 5 to 15. The last word ends at
    // size(), which moves start past the end and stops the loop.
    for (std::size_t start = 0; start <= dotted.size();) {
        const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
        if (base::looks_secret_key(dotted.substr(start, dot - start)))
            return dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return dotted;
}

// What the settings hold that must not reach a log: the values of secret-looking members at any
// depth (the client key, tokens, passwords), what addresses (registries, the LAN proxy's host)
// and connection strings carry (base::named_value_secrets), and what an MCP servers
// configuration carries.
std::vector<std::string> stored_secrets(const std::map<std::string, PlainJson, std::less<>>& data) {
    // Containers at this depth are not opened, though strings found there are still examined. The
    // walk uses its own stack instead of recursion.
    constexpr std::size_t kMaxDepth = 16;
    std::vector<std::string> out;
    const auto add = [&out](std::vector<std::string> more) {
        out.insert(out.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    };
    // Name and value point into `data`, which therefore must not change during the walk; callers
    // hold the store's lock or are still constructing the store.
    struct Item {
        std::string_view name;
        const PlainJson* value;
        std::size_t depth;
    };
    std::vector<Item> pending;
    for (const auto& [key, value] : data)
        pending.push_back({key, &value, 0});
    while (!pending.empty()) {
        const Item item = pending.back();
        pending.pop_back();
        const PlainJson& v = *item.value;
        if (v.is_string()) {
            // Without a dot, find() returns npos and npos + 1 wraps to 0, so the whole key is
            // kept; "auth.username" becomes "username".
            const auto& text = v.get_ref<const std::string&>();
            // A setting's first word names its group ("auth.username" is no secret); a word after
            // it may name a group of secrets, one for each account ("auth.saved_keys.<account>").
            const std::string_view name =
                item.depth == 0 ? item.name.substr(item.name.find('.') + 1) : item.name;
            if (text.starts_with('{') && text.find("\"mcpServers\"") != std::string::npos)
                add(shared_types::mcp_config_secrets(text));
            else
                add(base::named_value_secrets(item.depth == 0 ? secret_word_or_path(name) : name,
                                              text, false));
        } else if (v.is_object() && item.depth < kMaxDepth) {
            for (auto it = v.begin(); it != v.end(); ++it)
                pending.push_back({it.key(), &it.value(), item.depth + 1});
        } else if (v.is_array() && item.depth < kMaxDepth) {
            // Elements have no key of their own, so they are judged by the name of their array.
            for (const auto& element : v)
                pending.push_back({item.name, &element, item.depth + 1});
        }
    }
    // Sorted and without duplicates, two lists can be compared directly to see whether the set of
    // secrets changed.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

SettingsStore::SettingsStore(Private, fs::path path, StoreOptions options,
                             std::map<std::string, PlainJson, std::less<>> data)
    : path_(std::move(path)), options_(options), data_(std::move(data)) {
    hold_secrets_locked();
}

void SettingsStore::hold_secrets_locked() {
    auto now = stored_secrets(data_);
    // Most changes touch no secret, and then the existing hold stays in place.
    if (now == held_values_)
        return;
    // The new hold is built before the assignment replaces the old one. `now` is moved only
    // afterwards, because the hold is made from it.
    held_ = base::SecretHold(now);
    held_values_ = std::move(now);
}

SettingsStore::~SettingsStore() = default;

base::Result<std::shared_ptr<SettingsStore>> SettingsStore::open(const fs::path& path,
                                                                 StoreOptions options) {
    std::error_code ec;
    // Different spellings such as "/a/b/../s" and "/a/s" must give the same key, or two instances
    // would write the same file.
    fs::path key = fs::absolute(path, ec).lexically_normal();
    if (ec)
        return base::fail("{}: {}", path.string(), ec.message());
    auto& reg = registry();
    // Kept locked while the file is loaded, so two simultaneous first opens cannot create two
    // instances. Other opens wait meanwhile.
    std::lock_guard lock(reg.mu);
    if (auto it = reg.stores.find(key); it != reg.stores.end())
        return it->second;
    auto data = load(key);
    if (!data)
        return std::unexpected(data.error());
    auto store = std::make_shared<SettingsStore>(Private{}, key, options, std::move(*data));
    reg.stores.emplace(key, store);
    return store;
}

void SettingsStore::flush_all() {
    Saver::instance().flush();
}

// Returns a copy, so later changes to the store do not affect it. A stored JSON null comes back as
// a value, unlike an absent key.
std::optional<PlainJson> SettingsStore::get(std::string_view key) const {
    std::lock_guard lock(mu_);
    if (auto it = data_.find(key); it != data_.end())
        return it->second;
    return std::nullopt;
}

bool SettingsStore::has(std::string_view key) const {
    std::lock_guard lock(mu_);
    return data_.find(key) != data_.end();
}

std::vector<std::string> SettingsStore::keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [k, v] : data_)
        out.push_back(k);
    return out;
}

std::vector<PlainJson> SettingsStore::values() const {
    std::lock_guard lock(mu_);
    std::vector<PlainJson> out;
    for (auto& [k, v] : data_)
        out.push_back(v);
    return out;
}

// Keys and values come from one moment here, while separate calls to keys() and values() may have
// a change between them.
std::vector<std::pair<std::string, PlainJson>> SettingsStore::entries() const {
    std::lock_guard lock(mu_);
    return {data_.begin(), data_.end()};
}

std::size_t SettingsStore::length() const {
    std::lock_guard lock(mu_);
    return data_.size();
}

// Setting an equal value still schedules a save. changed() is called after the lock is released,
// so the saver's mutex is not taken inside the store's.
void SettingsStore::set(std::string key, PlainJson value) {
    {
        std::lock_guard lock(mu_);
        data_.insert_or_assign(std::move(key), std::move(value));
        hold_secrets_locked();
    }
    changed();
}

bool SettingsStore::remove(std::string_view key) {
    bool removed = false;
    {
        std::lock_guard lock(mu_);
        if (auto it = data_.find(key); it != data_.end()) {
            data_.erase(it);
            hold_secrets_locked();
            removed = true;
        }
    }
    // An absent key changes nothing, so no write is scheduled.
    if (removed)
        changed();
    return removed;
}

void SettingsStore::clear() {
    {
        std::lock_guard lock(mu_);
        data_.clear();
        hold_secrets_locked();
    }
    changed();
}

base::Result<> SettingsStore::reload() {
    // Read and parsed before locking, so readers are not held up by the disk. No save is
    // scheduled, as the content has just come from the file.
    auto data = load(path_);
    if (!data)
        return std::unexpected(data.error());
    std::lock_guard lock(mu_);
    data_ = std::move(*data);
    hold_secrets_locked();
    return {};
}

base::Result<> SettingsStore::save() {
    // Cancelled before the snapshot, which will contain the changes that entry stood for.
    // Cancelling after it could discard the entry of a change made in between, which would then
    // not be written.
    Saver::instance().cancel(this);
    // Taken before the snapshot, so that saves write in the order of their snapshots and an older
    // text cannot replace a newer one.
    std::lock_guard file_lock(save_mu_);
    std::string text;
    {
        std::lock_guard lock(mu_);
        PlainJson doc = PlainJson::object();
        for (auto& [k, v] : data_)
            doc[k] = v;
        // Invalid UTF-8 in a string is written as the replacement character; the default handler
        // would throw and the whole save would fail.
        text = doc.dump(2, ' ', false, PlainJson::error_handler_t::replace);
    }
    text.push_back('\n');
    return write_atomically(path_, text);
}

void SettingsStore::changed() {
    if (!options_.auto_save)
        return;
    // shared_from_this() needs the store to be owned by a shared_ptr, which open() ensures through
    // make_shared.
    Saver::instance().schedule(shared_from_this(), Clock::now() + *options_.auto_save);
}

}  // namespace zudad
