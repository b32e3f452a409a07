/*
 * Performs one HTTPS GET through libcurl and returns the status and body. http_get starts libcurl
 * once per process and builds a handle and header list that unique_ptrs free on every return. It
 * limits the request and its redirects to https, verifies certificates, and collects the body
 * through collect_cb into a Body capped at max_body.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <memory>

#include "config/context.h"

namespace pellany::update {
namespace {

using platform::fail;
using platform::Result;

// Shared with collect_cb through CURLOPT_WRITEDATA; too_large records that the cap, not the
// network, stopped the transfer.
struct Body {
    std::string bytes;
    std::size_t limit = 0;
    bool too_large = false;
};

size_t collect_cb(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t length = size * count;
    // A chunk is refused whole, never cut short: with limit 10 and 8 bytes held, a 3-byte chunk
    // gives 11 > 10. With the default max_body of 0, any non-empty body is refused.
    if (body->bytes.size() + length > body->limit) {
        body->too_large = true;
        // A short count makes libcurl end the transfer with CURLE_WRITE_ERROR.
        return 0;
    }
    body->bytes.append(data, length);
    return length;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool global_init() {
    // libcurl's global set-up is not thread-safe on its own; runs may start on any
    // worker.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace

std::string user_agent() {
    return "pellany-desktop/" + std::string(config::kVersion);
}

Result<HttpResponse> http_get(const std::string& url, std::string_view accept,
                              const HttpOptions& options) {
    if (!global_init()) {
        return fail("the HTTP library could not start");
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        return fail("could not start an HTTP request");
    }
    const std::string accept_header = "Accept: " + std::string(accept);
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(
        curl_slist_append(nullptr, accept_header.c_str()));
    if (!headers) {
        return fail("could not start an HTTP request");
    }
    const std::string agent = user_agent();
    // The handle keeps pointers to the header list, the error buffer and body, so all of them must
    // outlive curl_easy_perform below.
    char error[CURL_ERROR_SIZE] = {};
    Body body;
    body.limit = options.max_body;

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // An empty proxy overrides the proxy variables of the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clearing CAPATH makes the given file the only source of trusted certificates.
    if (options.ca_file) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file->c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    // Workers are threads: no signals for time-outs.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The durations are whole seconds, cast to the long that libcurl takes.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.low_speed_time.count()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_cb);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);

    const CURLcode done = curl_easy_perform(handle);
    // Checked before `done`, which is then CURLE_WRITE_ERROR, so the size is reported instead.
    if (body.too_large) {
        return fail("the response from " + url + " is larger than " +
                    std::to_string(options.max_body) + " bytes");
    }
    if (done != CURLE_OK) {
        // The error buffer is preferred for its detail; when it is empty, libcurl's generic text
        // for the code is used.
        return fail("the request to " + url + " failed: " +
                    (error[0] != '\0' ? std::string(error) : curl_easy_strerror(done)));
    }
    HttpResponse response;
    // An HTTP error status such as 404 still returns a response here; the caller must check
    // `status`.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body.bytes);
    return response;
}

}  // namespace pellany::update
