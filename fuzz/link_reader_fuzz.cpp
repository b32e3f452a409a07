// Links come from outside: other programs, web pages, a second launch's command line.
// Reading one touches no window, and what it gives must keep its promises: web URLs
// stay on the origin, on the paths a link may name, and an auth link's parts pass the
// auth-link rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/text.h"
#include "desktop/desktop.h"

namespace {

using namespace pellany;

const url::Url& origin() {
    static const url::Url parsed = *url::parse("https://pellany.ai");
    return parsed;
}

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

void check_web_url(const url::Url& target) {
    check(target.origin() == origin().origin());
    check(!target.fragment().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto link = url::parse(text);
    if (!link) {
        return 0;
    }
    const desktop::LinkAction action = desktop::read_link(origin(), *link);
    if (const auto* quick = std::get_if<desktop::ShowQuick>(&action)) {
        check_web_url(quick->url);
        check(quick->url.path() == "/app/ask");
        const auto pairs = quick->url.query_pairs();
        check(pairs.size() <= 1);
        if (!pairs.empty()) {
            check(pairs[0].first == "draft");
            check(!base::trim_white_space(pairs[0].second).empty());
            check(base::take_chars(pairs[0].second, desktop::kMaxDraftChars) == pairs[0].second);
        }
    } else if (const auto* main = std::get_if<desktop::ShowMain>(&action)) {
        check_web_url(main->url);
        const auto segments = main->url.path_segments();
        if (main->url.path() == "/app/ask") {
            const auto pairs = main->url.query_pairs();
            check(pairs.size() == 1 && pairs[0].first == "thread" &&
                  desktop::is_valid_id(pairs[0].second));
        } else {
            check(segments.size() == 3 && segments[0] == "app" && segments[1] == "doc" &&
                  desktop::is_valid_id(segments[2]) && !main->url.query().has_value());
        }
    } else if (const auto* auth = std::get_if<desktop::Auth>(&action)) {
        check(desktop::passes_auth_link_rules(auth->code, auth->state));
    }
    return 0;
}
