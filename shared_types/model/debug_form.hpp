#pragma once
// Debug text forms of records for log lines, in one line ("Name { a: 1, b: [2] }") or in the
// multi-line layout (every field, element and entry on its own line, four spaces per level).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared_types {

class DebugValue {
  public:
    // Printed as given.
    static DebugValue atom(std::string text);
    // A text in double quotes with escapes (control characters cannot start a new log line).
    static DebugValue text(std::string_view value);
    // Name { field: value, ... }
    static DebugValue record(std::string name);
    // Name(value, ...), e.g. Some(x)
    static DebugValue tuple(std::string name);
    static DebugValue list();
    static DebugValue map();
    static DebugValue some(DebugValue inner);
    static DebugValue none() { return atom("None"); }

    // Adds a record field, a tuple or list element (empty label), or a map entry.
    DebugValue& add(std::string label, DebugValue value);
    DebugValue& add(DebugValue value) { return add({}, std::move(value)); }

    std::string render(bool multi_line) const;

  private:
    enum class Kind { atom, record, tuple, list, map };
    void render_to(std::string& out, bool multi_line, int level) const;

    Kind kind_ = Kind::atom;
    std::string text_;
    std::vector<std::pair<std::string, DebugValue>> items_;
};

template <class T, class F>
DebugValue debug_optional(const std::optional<T>& value, F&& inner) {
    return value ? DebugValue::some(inner(*value)) : DebugValue::none();
}

inline DebugValue debug_optional_text(const std::optional<std::string>& value) {
    return debug_optional(value, [](const std::string& v) { return DebugValue::text(v); });
}

}  // namespace shared_types
