/*
 * Collects, once at construction, the launch arguments that parse as URLs with one of the
 * configured schemes, in argument order. current returns them under the mutex, and listen stores
 * listeners.
 */
#include "platform/gtk/deep_link.h"

#include <algorithm>

namespace pellany::platform::gtk {

LaunchArgumentDeepLink::LaunchArgumentDeepLink(const std::vector<std::string>& schemes,
                                               const std::vector<std::string>& arguments) {
    // The first argument is the program.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // Arguments that do not parse or carry another scheme are skipped.
        auto link = url::parse(arguments[i]);
        if (link && std::ranges::find(schemes, link->scheme()) != schemes.end()) {
            m_links.push_back(std::move(*link));
        }
    }
}

void LaunchArgumentDeepLink::listen(OpenedLinksListener listener) {
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
}

Result<std::optional<std::vector<url::Url>>> LaunchArgumentDeepLink::current() {
    std::lock_guard lock(m_mutex);
    if (m_links.empty()) {
        // No links gives an empty optional rather than an empty list.
        return std::optional<std::vector<url::Url>>{};
    }
    return std::optional<std::vector<url::Url>>{m_links};
}

}  // namespace pellany::platform::gtk
