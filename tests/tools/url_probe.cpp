// url_probe: parses URLs given as JSON lines on standard input and writes, for each, one
// JSON line with the URL API's getters, or {"failure": true}. Used to compare this
// parser with others from outside.
//
// Input lines: {"input": "...", "base": "..."} (base optional or null).
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "url/url.h"

namespace {

using nlohmann::ordered_json;
namespace url = pellany::url;

[[nodiscard]] ordered_json probe(const std::string& line) {
    const ordered_json failure = {{"failure", true}};
    const auto request = ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!request.is_object() || !request.contains("input") || !request["input"].is_string()) {
        return failure;
    }
    std::optional<url::Url> base;
    if (request.contains("base") && !request["base"].is_null()) {
        if (!request["base"].is_string()) {
            return failure;
        }
        auto parsed_base = url::parse(request["base"].get<std::string>());
        if (!parsed_base) {
            return failure;
        }
        base = std::move(*parsed_base);
    }
    const auto parsed = url::parse(request["input"].get<std::string>(), base ? &*base : nullptr);
    if (!parsed) {
        return failure;
    }
    return {
        {"href", parsed->href()},         {"protocol", parsed->api_protocol()},
        {"username", parsed->username()}, {"password", parsed->password()},
        {"host", parsed->api_host()},     {"hostname", parsed->api_hostname()},
        {"port", parsed->api_port()},     {"pathname", parsed->path()},
        {"search", parsed->api_search()}, {"hash", parsed->api_hash()},
    };
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        // The parser only ever produces ASCII, but an error handler that replaces keeps a
        // stray byte from ending the run.
        std::cout << probe(line).dump(-1, ' ', false, ordered_json::error_handler_t::replace)
                  << '\n';
    }
    return 0;
}
