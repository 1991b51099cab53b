#include "shared_types/model/secret_mask.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/util/utf8.hpp"
#include "shared_types/json/bounded_parse.hpp"

namespace shared_types {
namespace {

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

bool ends_value(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == ',' ||
           c == ';' || c == '&' || c == '}' || c == ')' || c == ']';
}

std::string mask_pairs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_name_char(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_name_char(text[i]))
            ++i;
        const std::string_view name = text.substr(start, i - start);
        out.append(name);
        if (!looks_secret_key(name))
            continue;
        // name["']? *[=:] *["']?value
        std::size_t j = i;
        if (j < text.size() && (text[j] == '"' || text[j] == '\''))
            ++j;
        while (j < text.size() && text[j] == ' ')
            ++j;
        if (j >= text.size() || (text[j] != '=' && text[j] != ':'))
            continue;
        ++j;
        while (j < text.size() && text[j] == ' ')
            ++j;
        if (j < text.size() && (text[j] == '"' || text[j] == '\''))
            ++j;
        std::size_t end = j;
        while (end < text.size() && !ends_value(text[end]))
            ++end;
        if (end == j)
            continue;
        out.append(text.substr(i, j - i));
        out += "***";
        i = end;
    }
    return out;
}

}  // namespace

std::string mask_secret(std::string_view value, const SecretForm& form) {
    if (value.size() < form.reveal_from)
        return std::string(form.mark);
    std::string out = base::to_valid_utf8(value.substr(0, base::utf8_floor(value, 4)));
    out += form.mark;
    if (form.tail)
        out += base::to_valid_utf8(value.substr(base::utf8_ceil(value, value.size() - 4)));
    return out;
}

bool looks_secret_key(std::string_view name) {
    // One list for names in texts, JSON keys, arguments and URL query parameters.
    static constexpr std::array<std::string_view, 7> kWords = {
        "key", "token", "secret", "password", "auth", "credential", "sig"};
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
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
            v = mask_url_credentials(v.get_ref<const std::string&>());
        }
    }
}

std::string mask_secrets_in_text(std::string_view text) {
    // Too deep to be JSON we show: masked as plain text instead.
    if (auto parsed = json::parse_bounded(text); parsed && parsed->is_structured()) {
        mask_json(*parsed);
        return parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return mask_url_credentials(mask_pairs(text));
}

std::vector<std::string> mask_secret_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool mask_next = false;
    for (const auto& arg : args) {
        if (mask_next && !arg.starts_with("-")) {
            out.emplace_back("***");
            mask_next = false;
            continue;
        }
        mask_next = false;
        const auto eq = arg.find('=');
        if (eq != std::string::npos) {
            out.push_back(looks_secret_key(std::string_view(arg).substr(0, eq))
                              ? arg.substr(0, eq + 1) + "***"
                              : mask_url_credentials(mask_pairs(arg)));
            continue;
        }
        if (arg.starts_with("-") && looks_secret_key(arg))
            mask_next = true;
        out.push_back(mask_url_credentials(arg));
    }
    return out;
}

namespace {

// Masks the user information after every "://" and, for one address, also at its start (it may
// have no scheme). A URL parser reads user information up to the last '@' before a path, query
// or fragment starts, so only those end an authority (and, in free text, white space).
std::string mask_user_information(std::string_view text, bool one_address) {
    const std::string_view ends = one_address ? "/?#" : "/?# \t\n\v\f\r";
    std::string out;
    std::size_t done = 0;
    const auto mask_authority_at = [&](std::size_t start) {
        const std::string_view authority = text.substr(start, text.find_first_of(ends, start) - start);
        const auto at = authority.rfind('@');
        if (at == std::string_view::npos)
            return;
        out.append(text.substr(done, start - done));
        out += "****";
        done = start + at;
    };
    if (one_address)
        mask_authority_at(0);
    // A "://" never lies inside an authority masked before it (its '/' ends that authority).
    for (auto scheme = text.find("://"); scheme != std::string_view::npos;
         scheme = text.find("://", scheme + 3))
        mask_authority_at(scheme + 3);
    out.append(text.substr(done));
    return out;
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
    return mask_user_information(text, false);
}

std::string mask_address_credentials(std::string_view address) {
    return mask_user_information(address, true);
}

}  // namespace shared_types
