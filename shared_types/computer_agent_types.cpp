/*
 * Does two jobs for chat requests: it renders agent configuration as debug text with secrets
 * masked, and it collects the secret strings that a request carries. For rendering, small builders
 * each turn one struct into a DebugValue record, larger records nest smaller ones, and the
 * debug_form overloads at the end only render the finished tree. For collecting, request_secrets
 * walks the request from provider to data sources and appends what it finds to a single vector.
 * Masking happens while the tree is built, so a field added to a builder must pick its own masking
 * helper there.
 */
#include "shared_types/computer_agent_types.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/util/given_secrets.hpp"
#include "base/util/text.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/debug_form.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace shared_types {
namespace {

// Quotes the items as they are and masks nothing, so a caller with sensitive items has to mask
// them first, as masked_args does.
DebugValue text_list(const std::vector<std::string>& items) {
    DebugValue list = DebugValue::list();
    for (const auto& item : items)
        list.add(DebugValue::text(item));
    return list;
}

// Entries in key order, so that log lines of equal maps are equal.
template <class V, class F>
DebugValue sorted_map(const std::unordered_map<std::string, V>& map, F&& value_of) {
    // Sorts pointers to the entries rather than copies of them; they stay valid because the map is
    // not changed before the loop below has used them.
    std::vector<const std::pair<const std::string, V>*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    DebugValue out = DebugValue::map();
    // The callback gets the key as well as the value, because the metadata form decides by the key
    // how to mask.
    for (const auto* entry : entries) {
        out.add(json::quote_text(entry->first), value_of(entry->first, entry->second));
    }
    return out;
}

// Every value goes through mask_secret whatever its variable is called, while the names stay
// readable in the log.
DebugValue masked_env(const std::optional<StringMap>& env) {
    return debug_optional(env, [](const StringMap& m) {
        return sorted_map(m, [](const std::string&, const std::string& value) {
            return DebugValue::text(mask_secret(value));
        });
    });
}

DebugValue masked_args(const std::optional<std::vector<std::string>>& args) {
    return debug_optional(
        args, [](const std::vector<std::string>& a) { return text_list(mask_given_args(a)); });
}

// A program may be named by an address (a URL, or one with user information).
DebugValue masked_command(const std::optional<std::string>& command) {
    // The masker works on argument lists, so the command is wrapped as a list of one and the first
    // result is taken back; this relies on the masker returning an element for the one it was
    // given.
    return debug_optional(command, [](const std::string& c) {
        return DebugValue::text(mask_given_args({c}).front());
    });
}

DebugValue limit(const std::optional<double>& value) {
    return debug_optional(value,
                          [](double v) { return DebugValue::atom(json::format_float_debug(v)); });
}

DebugValue limits_value(const ServiceResourceLimits& l) {
    return DebugValue::record("ServiceResourceLimits")
        .add("memory_limit", limit(l.memory_limit))
        .add("cpu_limit", limit(l.cpu_limit))
        .add("swap_limit", limit(l.swap_limit));
}

DebugValue server_value(const ChatAgentServerConfig& c) {
    return DebugValue::record("ChatAgentServerConfig")
        .add("agent_id", debug_optional_text(c.agent_id))
        .add("command", masked_command(c.command))
        .add("args", masked_args(c.args))
        .add("env", masked_env(c.env))
        .add("metadata", debug_optional(c.metadata, [](const StringMap& m) {
                 // A key that looks secret hides its whole value as ***; under any other key the
                 // value stays, apart from the secrets found inside it.
                 return sorted_map(m, [](const std::string& key, const std::string& value) {
                     return DebugValue::text(looks_secret_key(key) ? "***"
                                                                    : base::mask_secrets_in_line(value));
                 });
             }));
}

DebugValue context_server_value(const ChatContextServerConfig& c) {
    return DebugValue::record("ChatContextServerConfig")
        .add("source", DebugValue::text(c.source))
        .add("enabled", DebugValue::atom(c.enabled ? "true" : "false"))
        .add("command", masked_command(c.command))
        .add("args", masked_args(c.args))
        .add("env", masked_env(c.env));
}

DebugValue agent_config_value(const ChatAgentConfig& c) {
    return DebugValue::record("ChatAgentConfig")
        .add("agent_server", debug_optional(c.agent_server, server_value))
        .add("context_servers",
             sorted_map(c.context_servers,
                        [](const std::string&, const ChatContextServerConfig& server) {
                            return context_server_value(server);
                        }))
        .add("resource_limits", debug_optional(c.resource_limits, limits_value));
}

// Takes the new strings by value so that they can be moved into the result; callers pass
// temporaries, and nothing is copied.
void append(std::vector<std::string>& out, std::vector<std::string> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
}

// A program the request names, with its arguments and environment.
void add_program(std::vector<std::string>& out, const std::optional<std::string>& command,
                 const std::optional<std::vector<std::string>>& args,
                 const std::optional<StringMap>& env) {
    if (command)
        append(out, given_arg_secrets({*command}));
    if (args)
        append(out, given_arg_secrets(*args));
    if (env) {
        // Environment entries pass true as the last argument, where metadata and data source
        // members pass false; keep the two apart when adding a source of named values.
        for (const auto& [name, value] : *env)
            append(out, base::named_value_secrets(name, value, true));
    }
}

// A data source's JSON members as settings are read: secret names' values, and what addresses
// and connection strings carry. A text that is no JSON object or list: what its addresses carry.
void add_data_source(std::vector<std::string>& out, std::string_view entry) {
    // The root has depth 0 and a container is opened only below depth 16, so a string at depth 16
    // is still read but an object or list there is not entered.
    constexpr std::size_t kMaxDepth = 16;
    auto parsed = json::parse_bounded(entry);
    // A bare JSON string or number parses but is not structured, so it takes the address path too,
    // with the original text rather than the parsed value.
    if (!parsed || !parsed->is_structured()) {
        append(out, base::address_parts(base::trim_ascii(entry)));
        return;
    }
    // The value pointers refer into the parsed document, which must therefore outlive the pending
    // list and stay unmodified during the walk.
    struct Item {
        std::string name;
        const nlohmann::json* value;
        std::size_t depth;
    };
    // An explicit stack replaces recursion. The last item pushed is handled first, so secrets do
    // not come out in document order.
    std::vector<Item> pending{{"", &*parsed, 0}};
    while (!pending.empty()) {
        // Copied before pop_back, since a reference would dangle once the item is removed.
        const Item item = pending.back();
        pending.pop_back();
        // Only strings can yield secrets here; numbers, booleans and nulls match no branch and are
        // dropped.
        if (item.value->is_string()) {
            append(out, base::named_value_secrets(
                            item.name, item.value->get_ref<const std::string&>(), false));
        } else if (item.value->is_object() && item.depth < kMaxDepth) {
            for (auto it = item.value->begin(); it != item.value->end(); ++it)
                pending.push_back({it.key(), &it.value(), item.depth + 1});
        } else if (item.value->is_array() && item.depth < kMaxDepth) {
            // Elements keep the name of their list, so {"password":["a","b"]} checks both "a" and
            // "b" under "password"; without it they would be judged with no name.
            for (const auto& element : *item.value)
                pending.push_back({item.name, &element, item.depth + 1});
        }
    }
}

}  // namespace

// The result may hold duplicates, and its order is not stable, because environments, metadata and
// context servers are unordered maps.
std::vector<std::string> request_secrets(const ComputerChatRequest& request) {
    std::vector<std::string> out;
    if (const auto& provider = request.model_provider) {
        // An empty key is left out, so it never adds an empty string to the list.
        if (!provider->api_key.empty())
            out.push_back(provider->api_key);
        append(out, base::address_parts(provider->base_url));
    }
    if (const auto& config = request.agent_config) {
        if (const auto& server = config->agent_server) {
            add_program(out, server->command, server->args, server->env);
            if (server->metadata) {
                for (const auto& [name, value] : *server->metadata)
                    append(out, base::named_value_secrets(name, value, false));
            }
        }
        for (const auto& [name, server] : config->context_servers)
            add_program(out, server.command, server.args, server.env);
    }
    for (const auto& attachment : request.attachments) {
        // The generic lambda serves every attachment alternative, so each must have a source.value
        // variant; sources other than a URL add nothing.
        std::visit(
            [&out](const auto& a) {
                if (const auto* url = std::get_if<AttachmentSource::Url>(&a.source.value))
                    append(out, base::address_parts(url->url));
            },
            attachment.value);
    }
    for (const auto& entry : request.data_source_attachments)
        add_data_source(out, entry);
    return out;
}

std::string_view ChatAgentServerConfig::agent_id_or_default() const {
    // The view points into this object when an id is set, so it must not outlive the
    // configuration. An id that is set but empty is returned as it is, not replaced by the
    // default.
    return agent_id ? std::string_view(*agent_id) : kDefaultAgentId;
}

std::string debug_form(const ChatAgentConfig& config, bool multi_line) {
    return agent_config_value(config).render(multi_line);
}
std::string debug_form(const ChatAgentServerConfig& config, bool multi_line) {
    return server_value(config).render(multi_line);
}
std::string debug_form(const ChatContextServerConfig& config, bool multi_line) {
    return context_server_value(config).render(multi_line);
}
std::string debug_form(const ServiceResourceLimits& limits, bool multi_line) {
    return limits_value(limits).render(multi_line);
}

// Each entry is masked as free text, without parsing it as JSON, and the list is rendered with
// multi_line off.
std::string debug_data_sources(const std::vector<std::string>& entries) {
    DebugValue list = DebugValue::list();
    for (const auto& entry : entries)
        list.add(DebugValue::text(mask_secrets_in_text(entry)));
    return list.render(false);
}

}  // namespace shared_types
