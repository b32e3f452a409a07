// Open at login through an XDG autostart entry of this user.
#pragma once

#include <string>
#include <vector>

#include "platform/facilities.h"

namespace pellany::platform::gtk {

class XdgAutostart final : public Autostart {
  public:
    // The entry is $XDG_CONFIG_HOME/autostart/<app_identifier>.desktop; it starts
    // `executable` with `arguments` (start-up passes none).
    XdgAutostart(std::string app_identifier, std::string product_name, std::string executable,
                 std::vector<std::string> arguments);

    [[nodiscard]] Result<bool> is_enabled() override;
    [[nodiscard]] Result<void> enable() override;
    [[nodiscard]] Result<void> disable() override;

    [[nodiscard]] Result<std::string> entry_path() const;

  private:
    std::string m_app_identifier;
    std::string m_product_name;
    std::string m_executable;
    std::vector<std::string> m_arguments;
};

}  // namespace pellany::platform::gtk
