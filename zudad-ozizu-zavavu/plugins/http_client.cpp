/*
 * Checks the address of an HTTP exchange, sets the application's fixed request fields, runs the
 * shared transport and turns its error kinds into display texts. Both entry points go through
 * apply_policy before any transfer and through answer afterwards, so a refused address never
 * reaches the transport.
 */
#include "zudad-ozizu-zavavu/plugins/http_client.hpp"

#include <arpa/inet.h>

#include "shared_types/model/secret_mask.hpp"

namespace zudad {
namespace fs = std::filesystem;
namespace {

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    in_addr v4{};
    std::string text(host);
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The application's policy on an exchange; fails when the address is not allowed.
base::Result<> apply_policy(HttpExchange& x) {
    if (!url_is_https_or_loopback(x.url))
        return base::fail("地址不安全（仅允许 https 或本机 http）: {}",
                          base::mask_secrets_in_address(x.url));
    // Written into the caller's request on every exchange, replacing whatever the caller had put
    // there.
    x.redirect_protocols = "https";
    x.user_agent = "zudad-ozizu-zavavu";
    return {};
}

// target is null for an exchange without a file and only supplies the path for the FileWrite text.
base::Result<long> answer(const HttpExchange& x, const fs::path* target,
                          std::expected<long, mirel_agent_core::HttpStreamError> got) {
    using Kind = mirel_agent_core::HttpStreamError::Kind;
    if (got)
        return *got;
    switch (got.error().kind) {
        case Kind::NoClient:
            return base::fail("无法创建 HTTP 客户端");
        case Kind::TooLarge:
            return base::fail("应答超过大小上限 ({} 字节): {}", x.max_body_bytes,
                              base::mask_secrets_in_address(x.url));
        case Kind::FileWrite:
            return base::fail("无法写入临时文件: {}", target ? target->string() : std::string());
        case Kind::Transfer:
            break;
    }
    return base::fail("请求 {} 失败: {}", base::mask_secrets_in_address(x.url),
                      base::mask_secrets_in_line(got.error().detail));
}

}  // namespace

bool url_is_https_or_loopback(std::string_view url) {
    bool https = url.starts_with("https://");
    if (!https && !url.starts_with("http://"))
        return false;
    auto rest = url.substr(https ? 8 : 7);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return false;
    if (https)
        return true;
    auto host = authority;
    // "[::1]:8080" becomes "[::1]", as the colons inside the brackets are no port separator. With
    // no ']' found, npos + 1 wraps to 0 and the empty host is refused.
    if (host.starts_with('['))
        host = host.substr(0, host.find(']') + 1);
    else if (auto colon = host.rfind(':'); colon != std::string_view::npos)
        host = host.substr(0, colon);
    return is_loopback_host(host);
}

base::Result<long> http_exchange(HttpExchange& x) {
    if (auto allowed = apply_policy(x); !allowed)
        return std::unexpected(allowed.error());
    return answer(x, nullptr, mirel_agent_core::http_stream(x));
}

base::Result<long> http_exchange_to_file(HttpExchange& x, const fs::path& target) {
    if (auto allowed = apply_policy(x); !allowed)
        return std::unexpected(allowed.error());
    return answer(x, &target, mirel_agent_core::http_download(x, target));
}

}  // namespace zudad
