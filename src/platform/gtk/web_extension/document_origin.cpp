#include "platform/gtk/web_extension/document_origin.h"

#include "url/url.h"

namespace pellany::platform::gtk::web_extension {

bool is_production_document(std::string_view document_url, std::string_view own_origin,
                            std::string_view production_origin) {
    if (own_origin != production_origin) {
        return false;
    }
    // A blob: URL has the origin of the URL inside it, but no page of that scheme is
    // ever admitted: such a document gets no bridge whose every call would be refused.
    const auto url = url::parse(document_url);
    return url && (url->scheme() == "https" || url->scheme() == "http") &&
           url->origin() == production_origin;
}

}  // namespace pellany::platform::gtk::web_extension
