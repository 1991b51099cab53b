// libFuzzer target for the chat body reader: any bytes are either refused with one of the HTTP
// layer's answers or read into a request whose masked log forms can be built and whose secrets
// can be taken for holding.
// Sources: shared_types/json/*.cpp, model/{chat_body,attachment,debug_form,secret_mask}.cpp,
// computer_agent_types.cpp (see the MIREL_FUZZ block of shared_types/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared_types/model/chat_body.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace {

using shared_types::ComputerChatRequest;
using shared_types::json::BodyRefusal;

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool valid_utf8(std::string_view s) {
    try {
        (void)nlohmann::json(std::string(s)).dump();  // throws on invalid UTF-8
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// A mask never shows more than 4 bytes from each end, and nothing of short secrets.
void check_mask(const std::string& secret) {
    const std::string masked = shared_types::mask_secret(secret);
    if (secret.size() < shared_types::kSecretRevealMinBytes) {
        if (masked != "***")
            std::abort();
        return;
    }
    if (masked.size() > 11 || masked.find("***") == std::string::npos)
        std::abort();
}

// What a request gives is held by pieces that are never empty (an empty value would mask
// nothing and only cost), and the masks of given arguments keep one entry per argument.
void check_held(const ComputerChatRequest& r) {
    for (const auto& value : shared_types::request_secrets(r)) {
        if (value.empty())
            std::abort();
    }
    if (!r.agent_config)
        return;
    for (const auto& [name, server] : r.agent_config->context_servers) {
        if (!server.args)
            continue;
        if (shared_types::mask_given_args(*server.args).size() != server.args->size())
            std::abort();
        for (const auto& value : shared_types::given_arg_secrets(*server.args)) {
            if (value.empty())
                std::abort();
        }
    }
}

void exercise(const ComputerChatRequest& r) {
    check_held(r);
    (void)shared_types::debug_form(r.attachments);
    for (const auto& a : r.attachments)
        (void)a.id();
    (void)shared_types::debug_data_sources(r.data_source_attachments);
    if (r.model_provider)
        check_mask(r.model_provider->api_key);
    if (r.agent_config) {
        (void)shared_types::debug_form(*r.agent_config, true);
        (void)shared_types::debug_form(*r.agent_config, false);
        if (r.agent_config->agent_server && r.agent_config->agent_server->env) {
            for (const auto& [name, value] : *r.agent_config->agent_server->env)
                check_mask(value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto result = shared_types::read_chat_body("application/json", body);
    if (auto* refusal = std::get_if<BodyRefusal>(&result)) {
        const bool known =
            (refusal->status == 400 &&
             starts_with(refusal->text, "Failed to parse the request body as JSON: ")) ||
            (refusal->status == 422 &&
             starts_with(refusal->text,
                         "Failed to deserialize the JSON body into the target type: "));
        if (!known)
            std::abort();
        return 0;
    }
    // Whatever we accept is JSON to any other reader too (skipped strings are not checked for
    // UTF-8, so only valid UTF-8 input is compared).
    if (valid_utf8(body) && !nlohmann::json::accept(body))
        std::abort();
    exercise(std::get<ComputerChatRequest>(result));
    return 0;
}
