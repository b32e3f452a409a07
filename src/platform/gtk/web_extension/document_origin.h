// Which documents the extension gives the window's script and the command bridge to.
// Kept apart from the extension's WebKit code so that the decision can be asked outside
// a web process, beside the application's own check of the same URLs.
#pragma once

#include <string_view>

namespace pellany::platform::gtk::web_extension {

// Whether a top-level document is one of the production origin's: its own origin (what
// `self.origin` gives its scripts: "null" for a sandboxed or otherwise opaque document)
// is `production_origin`, and its URL is an http or https URL of that origin, read as
// the application reads the page URLs it checks. Every path, query and fragment of the
// origin is, whatever escapes they hold or lack.
[[nodiscard]] bool is_production_document(std::string_view document_url,
                                          std::string_view own_origin,
                                          std::string_view production_origin);

}  // namespace pellany::platform::gtk::web_extension
