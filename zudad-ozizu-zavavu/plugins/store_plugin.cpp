/*
 * Gives the page numbered access to settings files in the application data directory. load checks
 * the name, opens the file once and hands out an id; the other commands turn that id back into the
 * shared store and act on it. Two maps, from path to id and from id to store, are guarded by one
 * mutex and grow together, and entries are not removed, so an id stays valid for the plugin's
 * lifetime.
 */
#include "zudad-ozizu-zavavu/plugins/store_plugin.hpp"

#include <system_error>

#include "base/util/os_error.hpp"
#include "zudad-ozizu-zavavu/store/store.hpp"

namespace zudad {

namespace fs = std::filesystem;

using Answer = Dispatcher::Answer;

// The directory function is only kept here and runs anew on each load, so a directory that could
// not be resolved once can still succeed later.
StorePlugin::StorePlugin(std::function<base::Result<fs::path>()> data_dir)
    : data_dir_(std::move(data_dir)) {}

// Loading the same name again returns the first id while the directory stays the same. A failed
// open records nothing and uses up no id, so the page can simply try again.
base::Result<std::uint32_t> StorePlugin::load(std::string_view name) {
    // Any ".." is refused, even inside a longer name: "settings.json" passes, while "a/b", "a..b"
    // and an empty name fail. A NUL is refused because system calls would end the path there and
    // open a different file than the one named.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return base::fail("invalid store path: {}", name);
    auto dir = data_dir_();
    if (!dir)
        return std::unexpected(dir.error());
    std::error_code ec;
    // An existing directory also makes this return false, so success is judged by the error code
    // alone.
    fs::create_directories(*dir, ec);
    if (ec)
        return base::fail("创建应用数据目录失败: {}", base::os_error_text(ec));
    const fs::path path = *dir / std::string(name);
    // The lock covers lookup, open and insert as one step. Otherwise two first loads of one file
    // could each open a store, and changes made through one would be missing from the other.
    std::lock_guard lock(mu_);
    if (auto it = ids_.find(path); it != ids_.end())
        return it->second;
    auto opened = SettingsStore::open(path);
    if (!opened)
        return std::unexpected(opened.error());
    const std::uint32_t id = next_id_++;
    ids_.emplace(path, id);
    stores_.emplace(id, std::move(*opened));
    return id;
}

base::Result<std::shared_ptr<SettingsStore>> StorePlugin::store(std::uint32_t rid) const {
    std::lock_guard lock(mu_);
    auto it = stores_.find(rid);
    if (it == stores_.end())
        return base::fail("resource id {} is invalid", rid);
    // The caller gets its own shared pointer, so it can work on the store after the map lock is
    // released and without blocking other loads.
    return it->second;
}

// The handlers capture this plugin by pointer, directly or through with_store, so it must outlive
// the dispatcher's use of them.
void StorePlugin::register_commands(Dispatcher& d) {
    // Every command but `load` takes the resource id first.
    auto with_store = [this](const Args& a) -> base::Result<std::shared_ptr<SettingsStore>> {
        auto rid = a.required<std::uint32_t>("rid");
        if (!rid)
            return std::unexpected(rid.error());
        return store(*rid);
    };
    d.add_inline("plugin:store|load", {"path", "options"}, [this](const Args& a) -> Answer {
        ZUDAD_ARG(path, a.required<std::string>("path"));
        ZUDAD_ARG(options, a.optional<Json>("options"));
        return to_answer(load(*path));
    });
    d.add_inline("plugin:store|get", {"rid", "key"}, [with_store](const Args& a) -> Answer {
        ZUDAD_ARG(s, with_store(a));
        ZUDAD_ARG(key, a.required<std::string>("key"));
        auto value = (*s)->get(*key);
        // The answer is a pair of value and presence, because null is itself a storable value: a
        // key holding null gives [null, true], a missing key gives [null, false].
        return Json::array({value ? Json(*value) : Json(nullptr), value.has_value()});
    });
    d.add_inline("plugin:store|set", {"rid", "key", "value"}, [with_store](const Args& a) -> Answer {
        ZUDAD_ARG(s, with_store(a));
        ZUDAD_ARG(key, a.required<std::string>("key"));
        ZUDAD_ARG(value, a.required<Json>("value"));
        (*s)->set(std::move(*key), std::move(*value));
        return Json(nullptr);
    });
    d.add_inline("plugin:store|delete", {"rid", "key"}, [with_store](const Args& a) -> Answer {
        ZUDAD_ARG(s, with_store(a));
        ZUDAD_ARG(key, a.required<std::string>("key"));
        return Json((*s)->remove(*key));
    });
    d.add_inline("plugin:store|has", {"rid", "key"}, [with_store](const Args& a) -> Answer {
        ZUDAD_ARG(s, with_store(a));
        ZUDAD_ARG(key, a.required<std::string>("key"));
        return Json((*s)->has(*key));
    });
    d.add_inline("plugin:store|keys", {"rid"}, [with_store](const Args& a) -> Answer {
        ZUDAD_ARG(s, with_store(a));
        return Json((*s)->keys());
    });
    d.add_inline("plugin:store|values", {"rid"}, [with_store](const Args& a) -> Answer {
        ZUDAD_ARG(s, with_store(a));
        return Json((*s)->values());
    });
    d.add_inline("plugin:store|entries", {"rid"}, [with_store](const Args& a) -> Answer {
        ZUDAD_ARG(s, with_store(a));
        // Starts as an explicit empty array, so a store without entries answers [] and not null.
        // Each entry becomes a [key, value] pair.
        Json out = Json::array();
        for (auto& [k, v] : (*s)->entries())
            out.push_back(Json::array({k, v}));
        return out;
    });
    d.add_inline("plugin:store|length", {"rid"}, [with_store](const Args& a) -> Answer {
        ZUDAD_ARG(s, with_store(a));
        return Json((*s)->length());
    });
    // Without defaults a reset is a clear.
    for (const char* name : {"plugin:store|clear", "plugin:store|reset"}) {
        d.add_inline(name, {"rid"}, [with_store](const Args& a) -> Answer {
            ZUDAD_ARG(s, with_store(a));
            (*s)->clear();
            return Json(nullptr);
        });
    }
    // Reload and save are registered as coroutines, unlike the commands above. A coroutine cannot
    // use a plain return, so a bad id is reported through co_return here. The shared pointer in
    // the frame keeps the store alive until the call is done.
    d.add("plugin:store|reload", {"rid"}, [with_store](Args a) -> boost::asio::awaitable<Answer> {
        auto s = with_store(a);
        if (!s)
            co_return std::unexpected(s.error());
        co_return to_answer((*s)->reload());
    });
    d.add("plugin:store|save", {"rid"}, [with_store](Args a) -> boost::asio::awaitable<Answer> {
        auto s = with_store(a);
        if (!s)
            co_return std::unexpected(s.error());
        co_return to_answer((*s)->save());
    });
}

}  // namespace zudad
