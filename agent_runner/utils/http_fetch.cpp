/*
 * Performs one blocking download with libcurl and returns the body in memory. fetch_url checks the
 * scheme, sets the limits on a fresh handle, and lets write_body collect the data in a Sink on its
 * stack. Each call has its own handle and sink; only the one-time library setup is shared.
 */
#include "agent_runner/utils/http_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "shared_types/model/mask_url.hpp"

namespace agent_runner {
namespace {

// curl_easy_init runs the global setup itself if nobody has, which is not thread-safe in every
// libcurl build. Doing it once up front lets several pool threads fetch at the same time.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string body;
    std::size_t cap = 0;
    bool over_cap = false;
};

// libcurl may call this many times per body. With a cap of 10 and 8 bytes stored, a chunk of 2
// fits and a chunk of 3 aborts without being stored.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body.size() + n > sink->cap) {
        sink->over_cap = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

struct EasyDeleter {
    void operator()(CURL* h) const { ::curl_easy_cleanup(h); }
};

}  // namespace

base::Result<FetchedBody> fetch_url(std::string_view url, const FetchLimits& limits) {
    auto parsed = shared_types::parse_loggable_url(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        return base::fail("unsupported URL: only http and https URLs are fetched");

    ensure_curl_initialised();
    std::unique_ptr<CURL, EasyDeleter> handle(::curl_easy_init());
    if (!handle)
        return base::fail("HTTP client could not be created");
    CURL* h = handle.get();

    // libcurl needs a zero-terminated string, which a string_view does not promise.
    std::string url_text(url);
    Sink sink;
    sink.cap = limits.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};

    ::curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
    ::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    ::curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    ::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    ::curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
    ::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(limits.connect_timeout.count()));
    ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    ::curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(limits.max_body_bytes));
    ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc = ::curl_easy_perform(h);
    // Tested before the general error, because an abort by write_body would otherwise show up as a
    // plain write error. CURLE_FILESIZE_EXCEEDED covers a length announced in advance; the sink
    // catches bodies that announce none.
    if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
        return base::fail("HTTP response body exceeds {} bytes", limits.max_body_bytes);
    if (rc != CURLE_OK) {
        // The buffer starts out zeroed, so an empty one means libcurl left no detail and the
        // generic text is used.
        const char* detail = error_buffer[0] != '\0' ? error_buffer : ::curl_easy_strerror(rc);
        return base::fail("HTTP request failed: {}", detail);
    }

    FetchedBody out;
    ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    // libcurl reports a 404 as a successful transfer, so the status needs its own test.
    if (out.status < 200 || out.status > 299)
        return base::fail("HTTP request failed with status {}", out.status);
    // The string belongs to the handle, so it is copied before the handle is freed; it is null
    // when the answer had no such header.
    char* content_type = nullptr;
    if (::curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        out.content_type = content_type;
    out.body = std::move(sink.body);
    return out;
}

}  // namespace agent_runner
