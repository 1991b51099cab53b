/*
 * Holds a value as a small tree and prints it in one line or in the indented layout. The factories
 * set the kind and the name, add() appends children in print order, and render() starts the
 * recursive render_to(), which passes the depth down so that nested values line up. The layout is
 * chosen only at render time, so one tree can be printed both ways.
 */
#include "shared_types/model/debug_form.hpp"

#include "shared_types/json/text_forms.hpp"

namespace shared_types {

DebugValue DebugValue::atom(std::string text) {
    DebugValue v;
    v.text_ = std::move(text);
    return v;
}

DebugValue DebugValue::text(std::string_view value) {
    return atom(json::quote_text(value));
}

// The name shares text_ with the text of an atom; the kind alone tells render_to() how to use it.
DebugValue DebugValue::record(std::string name) {
    DebugValue v = atom(std::move(name));
    v.kind_ = Kind::record;
    return v;
}

DebugValue DebugValue::tuple(std::string name) {
    DebugValue v = atom(std::move(name));
    v.kind_ = Kind::tuple;
    return v;
}

DebugValue DebugValue::list() {
    DebugValue v;
    v.kind_ = Kind::list;
    return v;
}

DebugValue DebugValue::map() {
    DebugValue v;
    v.kind_ = Kind::map;
    return v;
}

DebugValue DebugValue::some(DebugValue inner) {
    DebugValue v = tuple("Some");
    v.add(std::move(inner));
    return v;
}

// Labels are neither checked nor merged, so a repeated one prints twice. Map keys print as given,
// without quotes, and the labels of tuples and lists are ignored.
DebugValue& DebugValue::add(std::string label, DebugValue value) {
    items_.emplace_back(std::move(label), std::move(value));
    return *this;
}

std::string DebugValue::render(bool multi_line) const {
    std::string out;
    render_to(out, multi_line, 0);
    return out;
}

void DebugValue::render_to(std::string& out, bool multi_line, int level) const {
    if (kind_ == Kind::atom) {
        // In one-line mode an atom goes out unchanged, so the result stays on one line only if no
        // atom contains a line break.
        if (!multi_line || text_.find('\n') == std::string::npos) {
            out += text_;
            return;
        }
        // A pre-rendered multi-line value: its lines follow the current indentation.
        const std::string indent(static_cast<std::size_t>(level) * 4, ' ');
        // The first line gets no indent because the caller has already written it. At level 1, "A
        // {\n    x: 1,\n}" keeps "A {" in place, while x moves to eight spaces and the closing
        // brace to four.
        for (char c : text_) {
            out.push_back(c);
            if (c == '\n')
                out += indent;
        }
        return;
    }
    const char* open = "{";
    const char* close = "}";
    if (kind_ == Kind::tuple) {
        open = "(";
        close = ")";
    } else if (kind_ == Kind::list) {
        open = "[";
        close = "]";
    }
    out += text_;
    // Without children a record prints only its name, while the others keep their brackets:
    // Name(), [] and {}.
    if (items_.empty()) {
        if (kind_ != Kind::record) {
            out += open;
            out += close;
        }
        return;
    }
    if (kind_ == Kind::record)
        out += " ";
    out += open;
    const bool labelled = kind_ == Kind::record || kind_ == Kind::map;
    // Children sit one level deeper than the closing bracket, and the last one gets a comma too:
    // Some(1) at level 0 becomes "Some(\n    1,\n)".
    if (multi_line) {
        const std::string indent(static_cast<std::size_t>(level + 1) * 4, ' ');
        out += "\n";
        for (const auto& [label, value] : items_) {
            out += indent;
            if (labelled)
                out += label + ": ";
            value.render_to(out, true, level + 1);
            out += ",\n";
        }
        out += std::string(static_cast<std::size_t>(level) * 4, ' ');
        out += close;
        return;
    }
    // Only records have spaces inside the braces: P { a: 1 }, but {a: 1} for a map and Some(1) for
    // a tuple.
    if (kind_ == Kind::record)
        out += " ";
    bool first = true;
    for (const auto& [label, value] : items_) {
        if (!first)
            out += ", ";
        first = false;
        if (labelled)
            out += label + ": ";
        value.render_to(out, false, level);
    }
    if (kind_ == Kind::record)
        out += " ";
    out += close;
}

}  // namespace shared_types
