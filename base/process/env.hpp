#pragma once
// The process environment as a table. setenv/putenv are not thread-safe against getenv in other
// threads, so once threads run the environment is only changed here, and child environments are
// built from this table (or from an explicit map) instead of from `environ`.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base {

using EnvMap = std::map<std::string, std::string, std::less<>>;

// True for a name that can appear in an environment block: not empty, no '=' and no NUL.
bool valid_env_name(std::string_view name);

class EnvTable {
  public:
    EnvTable() = default;
    explicit EnvTable(EnvMap vars) : vars_(std::move(vars)) {}
    EnvTable(const EnvTable&) = delete;
    EnvTable& operator=(const EnvTable&) = delete;

    // Parses a NULL-terminated "NAME=value" array; entries without '=' are skipped and the first
    // of duplicate names wins, as getenv() does.
    static EnvMap parse(const char* const* envp);

    std::optional<std::string> get(std::string_view name) const;
    // Fails for an invalid name or a value holding NUL.
    Result<void> set(std::string_view name, std::string_view value);
    void unset(std::string_view name);
    EnvMap snapshot() const;
    // Runs `f` on the variables under the table's lock: a read and a write that must not be
    // interleaved with another thread's (set once, compare and set). `f` must not use the table
    // itself and must not put names or values that set() would refuse.
    template <class F>
    decltype(auto) update(F&& f) {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(vars_);
    }
    // The snapshot with `overrides` added or replacing entries of the same name.
    EnvMap merged_with(const EnvMap& overrides) const;

  private:
    mutable std::mutex mu_;
    EnvMap vars_;
};

// Process-wide table, filled from `environ` during static initialisation (before threads start).
EnvTable& process_env();

// What an environment holds that must not reach a log, for a base::SecretHold: the values of
// secret-looking variables, and what addresses (a registry, index or proxy:
// "HTTPS_PROXY=http://bob:pw@proxy:3128") and connection strings carry
// (base::named_value_secrets).
std::vector<std::string> environment_secrets(const EnvMap& env);

// Removes `name` from `environ` and from the process table, so that nothing this process starts
// inherits it. Only while the process has one thread (first thing in main): unsetenv races with
// getenv in other threads.
void unset_process_variable(std::string_view name);

// Owns NUL-terminated strings plus the NULL-terminated pointer array that exec-style calls take
// (argv, envp).
class CStringArray {
  public:
    explicit CStringArray(std::vector<std::string> strings);
    CStringArray(const CStringArray&) = delete;
    CStringArray& operator=(const CStringArray&) = delete;

    char* const* data() const { return ptrs_.data(); }
    const std::vector<std::string>& strings() const { return strings_; }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> ptrs_;
};

// "NAME=value" strings in name order, except that the variables named in `first` come first, in
// that order; fails on an invalid name or a value holding NUL.
Result<std::vector<std::string>> env_strings(const EnvMap& env,
                                             const std::vector<std::string>& first = {});

}  // namespace base
