#include "shared_types/model/secret_mask.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/util/utf8.hpp"
#include "shared_types/json/bounded_parse.hpp"

namespace shared_types {

std::string mask_secret(std::string_view value, const SecretForm& form) {
    if (value.size() < kSecretRevealMinBytes)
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

std::string mask_secret_value(std::string_view value) {
    return base::reads_as_address(value) ? base::mask_secrets_in_address(value)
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

std::vector<std::string> arg_secrets(const std::vector<std::string>& args) {
    // Read off the mask itself, so that what is hidden in logs and what is held never differ.
    const auto masked = mask_secret_args(args);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size() && i < masked.size(); ++i) {
        const std::string& arg = args[i];
        if (masked[i] == arg)
            continue;
        if (masked[i] == "***") {
            out.push_back(arg);
        } else if (const auto eq = arg.find('='); masked[i].ends_with("=***") &&
                                                  eq != std::string::npos) {
            out.push_back(arg.substr(eq + 1));
        } else {
            // An address, alone or as a flag's value ("--registry=https://u:p@r.test/").
            auto hidden = base::address_secrets(arg);
            if (hidden.empty() && arg.find('=') != std::string::npos)
                hidden = base::address_secrets(std::string_view(arg).substr(arg.find('=') + 1));
            out.insert(out.end(), std::make_move_iterator(hidden.begin()),
                       std::make_move_iterator(hidden.end()));
        }
    }
    return out;
}

std::vector<std::string> mcp_server_secrets(const nlohmann::json& server) {
    std::vector<std::string> out;
    if (!server.is_object())
        return out;
    const auto add = [&out](std::vector<std::string> more) {
        out.insert(out.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    };
    for (const char* key : {"env", "headers"}) {
        auto list = server.find(key);
        if (list == server.end())
            continue;
        // An object of names, or a list of {"name", "value"}: every value is the server's own.
        for (const auto& entry : *list) {
            const nlohmann::json* value = list->is_object() ? &entry : nullptr;
            if (list->is_array() && entry.is_object() && entry.contains("value"))
                value = &entry["value"];
            if (value && value->is_string())
                out.push_back(value->get<std::string>());
        }
    }
    for (const char* key : {"url", "command"}) {
        if (auto it = server.find(key); it != server.end() && it->is_string())
            add(base::address_secrets(it->get_ref<const std::string&>()));
    }
    if (auto args = server.find("args"); args != server.end() && args->is_array()) {
        std::vector<std::string> texts;
        for (const auto& arg : *args) {
            if (arg.is_string())
                texts.push_back(arg.get<std::string>());
        }
        add(arg_secrets(texts));
    }
    return out;
}

std::vector<std::string> mcp_config_secrets(std::string_view config_json) {
    std::vector<std::string> out;
    auto parsed = json::parse_bounded(config_json);
    if (!parsed || !parsed->is_object())
        return out;
    auto servers = parsed->find("mcpServers");
    if (servers == parsed->end() || !servers->is_object())
        return out;
    for (const auto& [name, server] : servers->items()) {
        auto more = mcp_server_secrets(server);
        out.insert(out.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    }
    return out;
}

}  // namespace shared_types
