/*
 * Decides whether the network is reachable by asking a list of URLs in turn, each through its own
 * short-lived curl handle. check_network_cn moves this blocking loop off the coroutine's thread.
 */
#include "zudad-ozizu-zavavu/dependencies/network_probe.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/async/runtime.hpp"

namespace zudad {
namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { ::curl_easy_cleanup(h); }
};

// The answer's head is all we need: stop at the first body byte.
std::size_t stop_at_body(char*, std::size_t, std::size_t, void* user) {
    *static_cast<bool*>(user) = true;
    // Taking fewer bytes than offered makes curl end the transfer with CURLE_WRITE_ERROR.
    return 0;
}

bool answers_2xx(const std::string& url, std::chrono::milliseconds limit) {
    std::unique_ptr<CURL, CurlDeleter> handle(::curl_easy_init());
    if (!handle)
        return false;
    CURL* h = handle.get();
    bool body_started = false;
    ::curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    ::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &stop_at_body);
    ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_started);
    CURLcode rc = ::curl_easy_perform(h);
    // That write error is our own stop, not a failure, once the flag is set. An answer without a
    // body ends with CURLE_OK instead.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body_started))
        return false;
    long status = 0;
    ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 301 counts as no answer.
    return status >= 200 && status <= 299;
}

}  // namespace

NetworkProbeSettings NetworkProbeSettings::defaults() {
    NetworkProbeSettings s;
    s.endpoints = {"https://223.5.5.5/", "https://www.baidu.com/favicon.ico",
                   "https://www.aliyun.com/"};
    return s;
}

bool probe_network(const NetworkProbeSettings& settings) {
    // curl's global set-up must come before the first handle and must not race between pool
    // threads.
    static std::once_flag once;
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The limit holds per request: three silent endpoints at 5 seconds each take up to 15 seconds.
    // An empty list gives false.
    for (const auto& url : settings.endpoints)
        if (answers_2xx(url, settings.request_limit))
            return true;
    return false;
}

boost::asio::awaitable<bool> check_network_cn(base::Runtime& rt, NetworkProbeSettings settings) {
    // The job refers to settings in this coroutine's frame, which must outlive it; the await keeps
    // the frame in place.
    const NetworkProbeSettings& s = settings;
    auto job = [&s] { return probe_network(s); };
    co_return co_await rt.spawn_blocking(job);
}

}  // namespace zudad
