#include "shared_types/model/secret_mask.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/util/given_secrets.hpp"
#include "base/util/text.hpp"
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
    return base::reads_as_address(value)
               ? base::mask_secrets_in_address(base::mask_address_path_tokens(value))
               : base::mask_secrets_in_line(value);
}

namespace {

void append(std::vector<std::string>& out, std::vector<std::string> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
}

bool plain_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
}

// `name` of `name=value` when it is a plain name (an address's '=', as in
// "https://oauth2:pw==@r", is none); empty otherwise.
std::string_view assigned_name(std::string_view arg) {
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos)
        return {};
    const auto name = arg.substr(0, eq);
    return plain_name(name) ? name : std::string_view();
}

bool header_flag(std::string_view arg) {
    return arg == "--header" || arg == "-H";
}

// The arguments with secret values replaced by "***" by their form: a secret flag's value whole,
// `name=value` values of secret names, and addresses (and flags' addresses) as one address.
std::vector<std::string> masked_by_form(const std::vector<std::string>& args) {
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
        const std::string_view name = assigned_name(arg);
        if (!name.empty() && looks_secret_key(name)) {
            out.push_back(std::string(name) + "=***");
            continue;
        }
        // "--token x" (and "-k x", the short form of a key): the flag's value is the next
        // argument.
        mask_next = name.empty() && arg.starts_with("-") && (looks_secret_key(arg) || arg == "-k");
        out.push_back(mask_secret_value(arg));
    }
    return out;
}

// An argument a user gave that is held whole: anything but a flag, a plain word, a number, a path,
// a package name or an address (which is held by its parts), also as a flag's or a name's value.
bool held_whole(std::string_view arg) {
    if (base::is_plain_value(arg) || base::reads_as_address(arg))
        return false;
    const auto eq = arg.find('=');
    const auto name = arg.substr(0, eq);
    if (arg.starts_with('-') && plain_name(name))
        return eq != std::string_view::npos && held_whole(arg.substr(eq + 1));
    if (eq != std::string_view::npos && plain_name(name))
        return held_whole(arg.substr(eq + 1));
    return true;
}

struct ArgSecrets {
    std::vector<std::string> parts;  // to hold, each as it stands in the argument
    // Those that masked_by_form does not mask: path tokens, header and connection string values.
    std::vector<std::string> inner;
    bool whole = false;  // the argument itself is one of them
};

// What each argument carries, by the rules of mask_secret_args, plus what a header argument
// ("--header" "Name: value") and a connection string carry, and, for arguments a user gave
// (`given`), every argument held_whole takes.
std::vector<ArgSecrets> secrets_by_arg(const std::vector<std::string>& args, bool given) {
    const auto masked = masked_by_form(args);
    std::vector<ArgSecrets> out(args.size());
    bool header_next = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto& held = out[i].parts;
        const auto hold_value = [&held](std::string_view value) {
            if (value.empty())  // "--api-key=" gives nothing to hold
                return;
            held.emplace_back(value);
            if (const auto credential = base::scheme_credential(value); !credential.empty())
                held.emplace_back(credential);
        };
        if (masked[i] == "***" && arg != "***") {
            out[i].whole = true;
            hold_value(arg);
        } else if (masked[i].ends_with("=***") && masked[i] != arg && !assigned_name(arg).empty()) {
            hold_value(std::string_view(arg).substr(arg.find('=') + 1));
        }
        // An address, alone or as a flag's value ("--registry=https://u:p@r.test/").
        std::string_view address = arg;
        if (!base::reads_as_address(address) && arg.find('=') != std::string::npos)
            address = address.substr(arg.find('=') + 1);
        append(held, base::address_secrets(address));
        auto& inner = out[i].inner;
        append(inner, base::address_path_tokens(address));
        // "--header" "Authorization: Bearer <token>", "--header=X-Api-Key: <key>", "-H" the same.
        std::string_view header;
        if (header_next)
            header = arg;
        else if (arg.starts_with("--header="))
            header = std::string_view(arg).substr(9);
        if (const auto colon = header.find(':'); colon != std::string_view::npos)
            append(inner,
                   base::named_value_secrets(base::trim_ascii(header.substr(0, colon)),
                                             base::trim_ascii(header.substr(colon + 1)), true));
        append(inner, base::connection_string_secrets(arg));
        held.insert(held.end(), inner.begin(), inner.end());
        if (given && !out[i].whole && header.empty() && held_whole(arg)) {
            out[i].whole = true;
            held.push_back(arg);
        }
        header_next = header_flag(arg);
    }
    return out;
}

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Each argument with what the form mask leaves of it written "***" where it stands as a whole
// (between '/', after ": ", between '=' and ';'), the longest value first, so that a value
// inside another goes with it.
std::vector<std::string> masked_args(const std::vector<std::string>& args, bool given) {
    auto out = masked_by_form(args);
    const auto secrets = secrets_by_arg(args, given);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (secrets[i].whole) {
            out[i] = "***";
            continue;
        }
        auto values = secrets[i].inner;
        std::sort(values.begin(), values.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        std::string& text = out[i];
        for (const auto& value : values) {
            if (value.empty() || value == "***")
                continue;
            for (auto pos = text.find(value); pos != std::string::npos;
                 pos = text.find(value, pos + 1)) {
                const auto end = pos + value.size();
                if ((pos > 0 && word_char(text[pos - 1]) && word_char(value.front())) ||
                    (end < text.size() && word_char(text[end]) && word_char(value.back())))
                    continue;
                text.replace(pos, value.size(), "***");
            }
        }
    }
    return out;
}

std::vector<std::string> flattened(const std::vector<ArgSecrets>& by_arg) {
    std::vector<std::string> out;
    for (const auto& arg : by_arg)
        out.insert(out.end(), arg.parts.begin(), arg.parts.end());
    return out;
}

}  // namespace

std::vector<std::string> mask_secret_args(const std::vector<std::string>& args) {
    return masked_args(args, false);
}

std::vector<std::string> mask_given_args(const std::vector<std::string>& args) {
    return masked_args(args, true);
}

std::vector<std::string> arg_secrets(const std::vector<std::string>& args) {
    return flattened(secrets_by_arg(args, false));
}

std::vector<std::string> given_arg_secrets(const std::vector<std::string>& args) {
    return flattened(secrets_by_arg(args, true));
}

namespace {

// An MCP server's `env` or `headers`: an object of names, or a list of {"name", "value"}.
void each_named_value(const nlohmann::json& server,
                      const std::function<void(const std::string&, const std::string&)>& f) {
    for (const char* key : {"env", "headers"}) {
        auto list = server.find(key);
        if (list == server.end())
            continue;
        if (list->is_object()) {
            for (const auto& [name, value] : list->items()) {
                if (value.is_string())
                    f(name, value.get_ref<const std::string&>());
            }
        } else if (list->is_array()) {
            for (const auto& entry : *list) {
                if (!entry.is_object())
                    continue;
                const auto name = entry.find("name");
                const auto value = entry.find("value");
                if (value != entry.end() && value->is_string())
                    f(name != entry.end() && name->is_string() ? name->get<std::string>()
                                                               : std::string(),
                      value->get_ref<const std::string&>());
            }
        }
    }
}

}  // namespace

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
    if (auto url = server.find("url"); url != server.end() && url->is_string())
        *url = mask_secret_value(url->get_ref<const std::string&>());
    if (auto command = server.find("command"); command != server.end() && command->is_string())
        *command = mask_given_args({command->get<std::string>()}).front();
    if (auto args = server.find("args"); args != server.end() && args->is_array()) {
        std::vector<std::string> texts;
        for (const auto& arg : *args)
            texts.push_back(arg.is_string() ? arg.get<std::string>() : arg.dump());
        *args = mask_given_args(texts);
    }
    mask_json(server);
}

std::vector<std::string> mcp_server_secrets(const nlohmann::json& server) {
    std::vector<std::string> out;
    if (!server.is_object())
        return out;
    each_named_value(server, [&out](const std::string& name, const std::string& value) {
        append(out, base::named_value_secrets(name, value, true));
    });
    if (auto url = server.find("url"); url != server.end() && url->is_string())
        append(out, base::address_parts(url->get_ref<const std::string&>()));
    if (auto command = server.find("command"); command != server.end() && command->is_string())
        append(out, given_arg_secrets({command->get<std::string>()}));
    if (auto args = server.find("args"); args != server.end() && args->is_array()) {
        std::vector<std::string> texts;
        for (const auto& arg : *args) {
            if (arg.is_string())
                texts.push_back(arg.get<std::string>());
        }
        append(out, given_arg_secrets(texts));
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
