#include "platform/gtk/web_extension/document_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/context.h"
#include "url/url.h"

namespace pellany::platform::gtk::web_extension {
namespace {

// The production origin as a page's `self.origin` spells it.
std::string production() {
    std::string_view origin = config::kProductionOrigin;
    while (origin.ends_with('/')) {
        origin.remove_suffix(1);
    }
    return std::string(origin);
}

std::string host() {
    return *url::parse(production())->host();
}

// Whether the application admits "notify" from "main" for a page at `page`.
bool admitted(const config::AccessCheck& access, std::string_view page) {
    const auto parsed = url::parse(page);
    if (!parsed) {
        return false;
    }
    return access.check({"notify", "main", "main", config::RemotePage{*parsed}}).has_value();
}

// The extension and the application must agree on every URL: a document that gets the
// bridge but whose calls are all refused is a fault of its own, and one whose calls would
// be admitted but that never gets the bridge breaks the web application.
TEST(DocumentOrigin, TheExtensionAndTheApplicationAgreeOnEveryUrl) {
    const auto context = config::build_compiled_context();
    ASSERT_TRUE(context.has_value());
    const std::string origin = production();
    struct Case {
        std::string url;
        bool production;
    };
    const Case cases[] = {
        {origin + "/app", true},
        {origin + "/", true},
        {origin + "/app/ask?q=a%20b#top", true},
        // A '%' that starts no escape is kept as it is.
        {origin + "/app/x?q=100%", true},
        {origin + "/app/x?q=%ff", true},
        {origin + "/app/x%zz", true},
        {origin + "/app/x#%", true},
        {origin + "/app/%", true},
        {origin + "/app/x?q=%E2%82", true},
        {"https://user:secret@" + host() + "/app", true},
        {"https://" + host() + ":443/app", true},
        {"http://" + host() + "/app", false},
        {"https://" + host() + ":8443/app", false},
        {"https://sub." + host() + "/app", false},
        {"blob:" + origin + "/0b7f9a6e-2b1a-4c9e-9a55-6f0c2d1e3f4a", false},
        {"about:blank", false},
        {"data:text/html,x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_production_document(c.url, origin, origin), c.production) << c.url;
        EXPECT_EQ(admitted(context->access, c.url), c.production) << c.url;
    }
}

TEST(DocumentOrigin, ADocumentWhoseOwnOriginIsAnotherIsNotTheOrigins) {
    const std::string origin = production();
    // A sandboxed document at a URL of the origin has an opaque origin of its own.
    for (const std::string& own : {std::string("null"), std::string(), "https://sub." + host(),
                                   origin + "/", "http://" + host()}) {
        EXPECT_FALSE(is_production_document(origin + "/app/upload", own, origin)) << own;
    }
}

}  // namespace
}  // namespace pellany::platform::gtk::web_extension
