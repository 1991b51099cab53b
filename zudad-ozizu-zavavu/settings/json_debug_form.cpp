// Debug forms of store values for log lines and type errors, with sensitive values masked.
#include "base/util/utf8.hpp"
#include "shared_types/json/text_forms.hpp"
#include "zudad-ozizu-zavavu/settings/json_debug_form.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace zudad {
using PlainJson = nlohmann::json;
using shared_types::json::quote_text;

namespace {

// Bounds the recursion of append_debug, so a deeply nested value cannot exhaust the stack. The
// outermost value has depth 0 and the test is "greater than", so depth 64 is still written out and
// depth 65 becomes "…".
constexpr int kMaxDebugDepth = 64;

// Appends to one shared string, so nested calls need no joining. `sensitive` matters for the
// outermost value alone: a sensitive array or object returns before its elements are visited,
// which is why the recursive calls pass false.
void append_debug(std::string& out, const PlainJson& v, bool sensitive, int depth) {
    if (depth > kMaxDebugDepth) {
        out += "…";
        return;
    }
    switch (v.type()) {
        case PlainJson::value_t::null:
            out += "Null";
            return;
        case PlainJson::value_t::boolean:
            out += sensitive ? "Bool(****)" : (v.get<bool>() ? "Bool(true)" : "Bool(false)");
            return;
        case PlainJson::value_t::number_integer:
            out += sensitive ? "Number(****)" : "Number(" + std::to_string(v.get<std::int64_t>()) + ")";
            return;
        case PlainJson::value_t::number_unsigned:
            out += sensitive ? "Number(****)" : "Number(" + std::to_string(v.get<std::uint64_t>()) + ")";
            return;
        case PlainJson::value_t::number_float:
            out += sensitive ? "Number(****)"
                             : "Number(" + shared_types::json::format_float_debug(v.get<double>()) + ")";
            return;
        // The mask is applied before quoting, so the quotes enclose the masked text. Unlike the
        // other types, a sensitive string keeps whatever its mask leaves visible.
        case PlainJson::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            out += "String(" +
                   quote_text(sensitive ? shared_types::mask_secret(s, shared_types::kSettingSecret)
                                        : s) +
                   ")";
            return;
        }
        case PlainJson::value_t::array: {
            if (sensitive) {
                out += "Array ****";
                return;
            }
            out += "Array [";
            bool first = true;
            for (auto& e : v) {
                if (!first)
                    out += ", ";
                first = false;
                append_debug(out, e, false, depth + 1);
            }
            out += "]";
            return;
        }
        case PlainJson::value_t::object: {
            if (sensitive) {
                out += "Object ****";
                return;
            }
            out += "Object {";
            bool first = true;
            // nlohmann::json iterates objects in sorted key order, so {"b":1,"a":null} gives
            // Object {"a": Null, "b": Number(1)} whatever order it was written in.
            for (auto& [k, e] : v.items()) {
                if (!first)
                    out += ", ";
                first = false;
                out += quote_text(k) + ": ";
                append_debug(out, e, false, depth + 1);
            }
            out += "}";
            return;
        }
        // Reached by the remaining kinds of the library, binary and discarded values.
        default:
            out += "Null";
    }
}

}  // namespace

// A case-sensitive substring test: "auth.saved_key" matches through "key", "setup.agent_port" does
// not, and neither would a name holding only "Key".
bool is_sensitive_key(std::string_view key) {
    return key.find("key") != std::string_view::npos ||
           key.find("secret") != std::string_view::npos ||
           key.find("password") != std::string_view::npos;
}

std::string json_debug_form(const PlainJson& value, bool sensitive) {
    std::string out;
    append_debug(out, value, sensitive, 0);
    return out;
}

}  // namespace zudad
