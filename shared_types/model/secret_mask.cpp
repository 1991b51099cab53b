#include "shared_types/model/secret_mask.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/util/utf8.hpp"
#include "shared_types/json/bounded_parse.hpp"

namespace shared_types {

std::string mask_secret(std::string_view value, const SecretForm& form) {
    if (value.size() < form.reveal_from)
        return std::string(form.mark);
    std::string out = base::to_valid_utf8(value.substr(0, base::utf8_floor(value, 4)));
    out += form.mark;
    if (form.tail)
        out += base::to_valid_utf8(value.substr(base::utf8_ceil(value, value.size() - 4)));
    return out;
}

void mask_json(nlohmann::json& value) {
    // A work list instead of recursion: the value may come from anywhere.
    std::vector<nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        nlohmann::json& v = *pending.back();
        pending.pop_back();
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (looks_secret_key(it.key()))
                    it.value() = "***";
                else
                    pending.push_back(&it.value());
            }
        } else if (v.is_array()) {
            for (auto& element : v)
                pending.push_back(&element);
        } else if (v.is_string()) {
            // Each text alone: masking inside it never reaches into the next member.
            v = base::mask_secrets_in_line(v.get_ref<const std::string&>());
        }
    }
}

std::string mask_secrets_in_text(std::string_view text) {
    // Too deep to be JSON we show: masked as plain text instead.
    if (auto parsed = json::parse_bounded(text); parsed && parsed->is_structured()) {
        mask_json(*parsed);
        return parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return base::mask_secrets_in_line(text);
}

namespace {

// A value that is an address as a whole: a URL, or "user:password@host" without a scheme (a
// package with its version such as "pkg@1.0.0" or "@scope/pkg@latest" is not).
bool is_address(std::string_view arg) {
    if (arg.find("://") != std::string_view::npos)
        return true;
    const auto userinfo = arg.substr(0, arg.rfind('@'));
    return userinfo.size() < arg.size() && userinfo.find(':') != std::string_view::npos &&
           userinfo.find('/') == std::string_view::npos;
}

}  // namespace

std::string mask_secret_value(std::string_view value) {
    return is_address(value) ? base::mask_secrets_in_address(value)
                             : base::mask_secrets_in_line(value);
}

std::vector<std::string> mask_secret_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool mask_next = false;
    for (const auto& arg : args) {
        // The flag's value whatever it looks like: "--api-key -x9" takes "-x9".
        if (mask_next) {
            out.emplace_back("***");
            mask_next = false;
            continue;
        }
        mask_next = false;
        // `name=value` only with a plain name: an address's '=' ("https://oauth2:pw==@r") is not.
        const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
        const bool plain_name =
            name.size() < arg.size() && !name.empty() &&
            std::all_of(name.begin(), name.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' ||
                       c == '.';
            });
        if (plain_name && looks_secret_key(name)) {
            out.push_back(std::string(name) + "=***");
            continue;
        }
        // "--token x" (and "-k x", the short form of a key): the flag's value is the next
        // argument.
        mask_next = !plain_name && arg.starts_with("-") && (looks_secret_key(arg) || arg == "-k");
        out.push_back(mask_secret_value(arg));
    }
    return out;
}

void mask_mcp_server(nlohmann::json& server) {
    if (!server.is_object())
        return;
    for (const char* key : {"env", "headers"}) {
        auto list = server.find(key);
        if (list == server.end())
            continue;
        if (list->is_object()) {
            for (auto& [name, value] : list->items())
                value = "****";
        } else if (list->is_array()) {
            for (auto& entry : *list) {
                if (entry.is_object() && entry.contains("value"))
                    entry["value"] = "****";
            }
        }
    }
    for (const char* key : {"url", "command"}) {
        if (auto it = server.find(key); it != server.end() && it->is_string())
            *it = base::mask_secrets_in_address(it->get_ref<const std::string&>());
    }
    if (auto args = server.find("args"); args != server.end() && args->is_array()) {
        std::vector<std::string> texts;
        for (const auto& arg : *args)
            texts.push_back(arg.is_string() ? arg.get<std::string>() : arg.dump());
        *args = mask_secret_args(texts);
    }
    mask_json(server);
}

}  // namespace shared_types
