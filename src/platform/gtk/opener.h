// Shows a URL with the desktop's default handler for its scheme.
#pragma once

#include "platform/facilities.h"

namespace pellany::platform::gtk {

class GioOpener final : public Opener {
  public:
    [[nodiscard]] Result<void> open_url(std::string_view url) override;
};

}  // namespace pellany::platform::gtk
