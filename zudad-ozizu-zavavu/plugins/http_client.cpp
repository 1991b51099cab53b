#include "zudad-ozizu-zavavu/plugins/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

namespace zudad {
namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { ::curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { ::curl_slist_free_all(l); }
};

struct State {
    HttpExchange* x = nullptr;
    CURL* handle = nullptr;
    std::uint64_t received = 0;
    bool started = false;
    bool over_limit = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* st = static_cast<State*>(user);
    std::size_t n = size * count;
    if (!st->started) {
        st->started = true;
        curl_off_t length = -1;
        ::curl_easy_getinfo(st->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (st->x->on_started)
            st->x->on_started(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
    if (st->received + n > st->x->max_body_bytes) {
        st->over_limit = true;
        return 0;
    }
    st->received += n;
    if (st->x->sink && !st->x->sink(data, n))
        return 0;
    return n;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    in_addr v4{};
    std::string text(host);
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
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
    if (host.starts_with('['))
        host = host.substr(0, host.find(']') + 1);
    else if (auto colon = host.rfind(':'); colon != std::string_view::npos)
        host = host.substr(0, colon);
    return is_loopback_host(host);
}

base::Result<long> http_exchange(HttpExchange& x) {
    if (!url_is_https_or_loopback(x.url))
        return base::fail("地址不安全（仅允许 https 或本机 http）: {}", x.url);
    static const bool curl_ready = ::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, EasyDeleter> handle(curl_ready ? ::curl_easy_init() : nullptr);
    if (!handle)
        return base::fail("无法创建 HTTP 客户端");
    CURL* h = handle.get();
    State st{&x, h};
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    ::curl_easy_setopt(h, CURLOPT_URL, x.url.c_str());
    ::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    ::curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    ::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, x.follow_redirects ? 1L : 0L);
    ::curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    ::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
    ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(x.timeout.count()));
    ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(h, CURLOPT_FAILONERROR, x.fail_on_http_error ? 1L : 0L);
    ::curl_easy_setopt(h, CURLOPT_USERAGENT, "zudad-ozizu-zavavu");
    ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    if (x.post_json) {
        headers.reset(::curl_slist_append(nullptr, "Content-Type: application/json"));
        headers.reset(::curl_slist_append(headers.release(), "Accept: application/json"));
        ::curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        ::curl_easy_setopt(h, CURLOPT_POSTFIELDS, x.post_json->c_str());
        ::curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(x.post_json->size()));
    }
    CURLcode rc = ::curl_easy_perform(h);
    if (st.over_limit)
        return base::fail("应答超过大小上限 ({} 字节): {}", x.max_body_bytes, x.url);
    if (rc != CURLE_OK)
        return base::fail("请求 {} 失败: {}", x.url,
                          error_buffer[0] ? error_buffer : ::curl_easy_strerror(rc));
    if (!st.started && x.on_started)
        x.on_started(0);
    long status = 0;
    ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace zudad
