#pragma once
// Debug forms for log lines and state texts: optional values written as Some(x) / None; quoted
// texts come from shared_types/json/text_forms.hpp.
#include <optional>
#include <string>

#include <fmt/format.h>

namespace mirel_agent_core {

// "Some(3)" or "None".
template <class T>
std::string debug_optional(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace mirel_agent_core
