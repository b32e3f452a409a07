// Links of the application's own scheme. On Linux the desktop hands such a link to the
// application by launching it with the link as an argument (the scheme's handler is
// declared in the installed desktop entry): those of the first launch are the links
// this facility holds. A launch while an instance runs reaches the application through
// the single-instance guard instead, so the desktop never raises the opened-links
// notification here; listeners are kept, and simply never called.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/facilities.h"

namespace pellany::platform::gtk {

class LaunchArgumentDeepLink final : public DeepLink {
  public:
    // Keeps the arguments that parse as URLs of one of `schemes`.
    LaunchArgumentDeepLink(const std::vector<std::string>& schemes,
                           const std::vector<std::string>& arguments);

    void listen(OpenedLinksListener listener) override;
    [[nodiscard]] Result<std::optional<std::vector<url::Url>>> current() override;

  private:
    std::mutex m_mutex;
    std::vector<url::Url> m_links;
    std::vector<OpenedLinksListener> m_listeners;
};

}  // namespace pellany::platform::gtk
