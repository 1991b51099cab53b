/*
 * Keeps environment variables in a mutex-guarded map and turns such maps into the arrays a new
 * process is started with. A raw block enters through parse, is read and changed under the table's
 * lock, and leaves as a copy through snapshot or merged_with. env_strings checks and orders such a
 * map as "NAME=value" strings, which CStringArray can expose as pointers. After the first parse
 * the process table and `environ` are separate, so a change to one does not show in the other.
 */
#include "base/process/env.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "base/util/given_secrets.hpp"
#include "base/util/secret_text.hpp"

namespace base {

bool valid_env_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

EnvMap EnvTable::parse(const char* const* envp) {
    EnvMap out;
    for (; envp != nullptr && *envp != nullptr; ++envp) {
        std::string_view entry(*envp);
        // The first '=' splits the entry, so "A=b=c" gives the name "A" and the value "b=c". An
        // entry starting with '=' would have an empty name and is skipped.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            continue;
        }
        // emplace leaves a name already present untouched, which is what lets the first duplicate
        // win; insert_or_assign would keep the last.
        out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

std::optional<std::string> EnvTable::get(std::string_view name) const {
    std::lock_guard lock(mu_);
    auto it = vars_.find(name);
    if (it == vars_.end()) {
        return std::nullopt;
    }
    // The copy is made before the lock is released, so the caller never refers to a string another
    // thread may replace or erase.
    return it->second;
}

Result<void> EnvTable::set(std::string_view name, std::string_view value) {
    if (!valid_env_name(name)) {
        return fail("invalid environment variable name: '{}'", name);
    }
    if (value.find('\0') != std::string_view::npos) {
        return fail("environment variable '{}' holds a NUL byte", name);
    }
    std::lock_guard lock(mu_);
    vars_.insert_or_assign(std::string(name), std::string(value));
    return {};
}

void EnvTable::unset(std::string_view name) {
    std::lock_guard lock(mu_);
    if (auto it = vars_.find(name); it != vars_.end()) {
        vars_.erase(it);
    }
}

EnvMap EnvTable::snapshot() const {
    std::lock_guard lock(mu_);
    return vars_;
}

EnvMap EnvTable::merged_with(const EnvMap& overrides) const {
    // snapshot takes and releases the lock itself. Holding mu_ here as well would lock a
    // non-recursive mutex twice.
    EnvMap out = snapshot();
    for (const auto& [k, v] : overrides) {
        out.insert_or_assign(k, v);
    }
    return out;
}

EnvTable& process_env() {
    static EnvTable table(EnvTable::parse(environ));
    return table;
}

void unset_process_variable(std::string_view name) {
    ::unsetenv(std::string(name).c_str());
    process_env().unset(name);
}

namespace {
// Take the snapshot during static initialisation, while the process is still single-threaded.
[[maybe_unused]] const bool g_env_snapshot_taken = (process_env(), true);
}  // namespace

CStringArray::CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
    ptrs_.reserve(strings_.size() + 1);
    for (auto& s : strings_) {
        // These pointers lead into the buffers of strings_, and a short string may keep its text
        // inside the string object. Resizing strings_ or changing its elements after this would
        // leave them dangling.
        ptrs_.push_back(s.data());
    }
    ptrs_.push_back(nullptr);
}

Result<std::vector<std::string>> env_strings(const EnvMap& env,
                                             const std::vector<std::string>& first) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) {
        if (!valid_env_name(k)) {
            return fail("invalid environment variable name: '{}'", k);
        }
        if (v.find('\0') != std::string::npos) {
            return fail("environment variable '{}' holds a NUL byte", k);
        }
        out.push_back(k + "=" + v);
    }
    // Those named first, in their order, before the rest (kept in name order).
    auto rest = out.begin();
    // Everything before `rest` is already placed. With A, B, C, D and `first` = {D, B}, the first
    // rotation gives D, A, B, C and the second D, B, A, C. A name that is absent moves nothing.
    for (const auto& name : first) {
        auto it = std::find_if(rest, out.end(), [&](const std::string& entry) {
            return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
        });
        if (it != out.end())
            std::rotate(rest++, it, it + 1);
    }
    return out;
}

std::vector<std::string> environment_secrets(const EnvMap& env) {
    std::vector<std::string> out;
    for (const auto& [name, value] : env) {
        auto hidden = named_value_secrets(name, value, false);
        out.insert(out.end(), std::make_move_iterator(hidden.begin()),
                   std::make_move_iterator(hidden.end()));
    }
    return out;
}

}  // namespace base
