/*
 * Formats a provider for the log: free texts go through escape_control, the address through
 * mask_url and the key through mask_secret.
 */
#include "shared_types/model/model_provider.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "shared_types/model/mask_url.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace shared_types {

std::string debug_form(const ModelProviderConfig& p) {
    using base::log::escape_control;
    // Doubled braces are how fmt writes literal ones. The arguments must keep the order of the
    // placeholders.
    return fmt::format(
        "ModelProviderConfig {{id: {}, name: {}, model: {}, base_url: {}, api_key: {}, "
        "requires_openai_auth: {}, api_protocol: {}}}",
        escape_control(p.id), escape_control(p.name), escape_control(p.default_model),
        mask_url(p.base_url), mask_secret(p.api_key), p.requires_openai_auth,
        p.api_protocol ? escape_control(*p.api_protocol) : std::string("None"));
}

}  // namespace shared_types
