#pragma once
// The environment filter: comma-separated directives "level", "target" or "target=level".
// A target matches a module path equal to it or below it ("agent_runner" matches
// "agent_runner::service" but not "agent_runner_x"); the longest matching target decides, and a
// bare level is the default for everything else. Directives with a span selector
// ("target[span{field=v}]=debug") are accepted but never match: records here carry no spans.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/level.hpp"

namespace base::log {

class Filter {
  public:
    // Lets nothing through (a filter without directives).
    Filter() = default;

    // Every target at `level` and above.
    static Filter at(LevelFilter level);

    // nullopt when any directive is malformed (the whole value is then unusable).
    static std::optional<Filter> parse(std::string_view directives);

    // The rule for the environment variable's raw value: unset (nullptr) or not UTF-8 → "info";
    // empty → nothing passes; otherwise parse, falling back to "info" when it fails.
    static Filter from_env_value(const char* value);

    // Name of the variable init_logging reads.
    static constexpr const char* kEnvVar = "MIREL_LOG";

    bool enabled(Level level, std::string_view target) const noexcept;

    // The most verbose threshold any directive could allow (for a lock-free first check).
    LevelFilter max_level() const noexcept;

  private:
    struct Directive {
        std::string target;  // empty: applies to every target
        LevelFilter level;
    };
    std::vector<Directive> directives_;  // static ones only
};

// True when `target` is `prefix` or a module path below it ("a::b" under "a").
bool target_matches(std::string_view target, std::string_view prefix) noexcept;

}  // namespace base::log
