// HTTPS GET requests of the updater, on libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace pellany::update {

struct HttpOptions {
    // A file of trusted CA certificates in place of the system's bundle; tests give
    // their throwaway CA here. Certificate and host-name checks stay on either way.
    std::optional<std::string> ca_file;
    // The largest body read; a longer one fails the request.
    std::size_t max_body = 0;
    // A transfer slower than `low_speed_bytes` a second for `low_speed_time` is given
    // up, so a stalled connection cannot hold a run for ever while a slow but moving
    // download still completes.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    std::chrono::seconds connect_timeout{30};
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// GETs `url` (https only, also after redirects) with the Accept header `accept` and
// the updater's user agent, no proxy and no other header.
[[nodiscard]] platform::Result<HttpResponse> http_get(const std::string& url,
                                                      std::string_view accept,
                                                      const HttpOptions& options);

// The user agent of every request: "pellany-desktop/" and the application's version.
[[nodiscard]] std::string user_agent();

}  // namespace pellany::update
