/*
 * Runs one blocking libcurl transfer and hands the body on chunk by chunk instead of collecting
 * it. http_stream keeps a Transfer on its stack and gives it to libcurl as user data; on_write
 * updates it, and its flags later tell why a transfer stopped, which libcurl's result code alone
 * does not. http_download sits on top: it installs a sink that writes to a file and turns a failed
 * write back into a FileWrite error.
 */
#include "mirel-agent-core/src/utils/http_stream.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

namespace mirel_agent_core {
namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { ::curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { ::curl_slist_free_all(l); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// State of one transfer, shared by http_stream and on_write. Both pointers are borrowed, and
// received leaves out a chunk that was refused.
struct Transfer {
    const HttpStreamRequest* request = nullptr;
    CURL* handle = nullptr;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    bool started = false;
    bool over_limit = false;
};

// libcurl takes a return value other than n as a failure and ends the transfer with a write error;
// the size limit and a refusing sink both use this to stop it.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const auto& r = *t->request;
    std::size_t n = size * count;
    if (!t->started) {
        t->started = true;
        curl_off_t length = -1;
        ::curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0)
            t->announced = static_cast<std::uint64_t>(length);
        if (r.on_started)
            r.on_started(t->announced);
    }
    // Checked before the sink runs, so a chunk that crosses the limit is dropped whole: with a
    // limit of 10 and 8 received, a chunk of 3 makes 11 and none of it is delivered.
    if (t->received + n > r.max_body_bytes) {
        t->over_limit = true;
        return 0;  // aborts the transfer
    }
    if (r.sink && !r.sink(data, n))
        return 0;
    t->received += n;
    if (r.on_progress)
        r.on_progress(t->received, t->announced);
    return n;
}

}  // namespace

std::expected<long, HttpStreamError> http_stream(const HttpStreamRequest& r) {
    // The static makes the global setup run once even when several threads call; a failed setup is
    // remembered, and later calls end in NoClient.
    static const bool curl_ready = ::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, EasyDeleter> handle(curl_ready ? ::curl_easy_init() : nullptr);
    if (!handle)
        return std::unexpected(HttpStreamError{HttpStreamError::Kind::NoClient});
    CURL* h = handle.get();
    Transfer t;
    t.request = &r;
    t.handle = h;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    ::curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    ::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    ::curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, r.redirect_protocols.c_str());
    ::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    ::curl_easy_setopt(h, CURLOPT_MAXREDIRS, r.max_redirects);
    ::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
    ::curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));
    ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(h, CURLOPT_FAILONERROR, r.fail_on_http_error ? 1L : 0L);
    if (!r.user_agent.empty())
        ::curl_easy_setopt(h, CURLOPT_USERAGENT, r.user_agent.c_str());
    ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    if (r.post_json) {
        headers.reset(::curl_slist_append(nullptr, "Content-Type: application/json"));
        // The append returns the head of the list, so ownership is released to it and taken back.
        // libcurl copies neither the list nor the POST body, so both must live until
        // curl_easy_perform returns.
        headers.reset(::curl_slist_append(headers.release(), "Accept: application/json"));
        ::curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        ::curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.post_json->c_str());
        ::curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(r.post_json->size()));
    }
    CURLcode rc = ::curl_easy_perform(h);
    // Tested before rc, since a limit hit in on_write arrives here as a plain write error.
    if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(HttpStreamError{HttpStreamError::Kind::TooLarge});
    if (rc != CURLE_OK)
        return std::unexpected(
            HttpStreamError{HttpStreamError::Kind::Transfer,
                            error_buffer[0] != '\0' ? error_buffer : ::curl_easy_strerror(rc)});
    if (!t.started && r.on_started)
        r.on_started(0);
    long status = 0;
    ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::expected<long, HttpStreamError> http_download(HttpStreamRequest request,
                                                   const std::filesystem::path& target) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(target.c_str(), "wb"));
    if (!file)
        return std::unexpected(HttpStreamError{HttpStreamError::Kind::FileWrite, {}, errno});
    int write_errno = 0;
    request.sink = [&](const char* data, std::size_t n) {
        if (std::fwrite(data, 1, n, file.get()) == n)
            return true;
        // Zero means "no failure" below, so an unset errno is replaced by EIO.
        write_errno = errno != 0 ? errno : EIO;
        return false;
    };
    auto status = http_stream(request);
    // Looked at before status, because http_stream reports the refusing sink as a Transfer error,
    // which would hide the errno of the file.
    if (write_errno != 0)
        return std::unexpected(HttpStreamError{HttpStreamError::Kind::FileWrite, {}, write_errno});
    if (!status)
        return status;
    // Buffered bytes may fail to reach the file only now, so success needs both calls. release()
    // keeps the deleter from closing the file twice; if fflush fails, the deleter still closes it.
    if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0)
        return std::unexpected(HttpStreamError{HttpStreamError::Kind::FileWrite, {}, errno});
    return status;
}

}  // namespace mirel_agent_core
