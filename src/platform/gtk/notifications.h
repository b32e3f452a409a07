// Desktop notifications through libnotify (the freedesktop notification service).
#pragma once

#include <string>

#include "platform/facilities.h"
#include "platform/runtime.h"

namespace pellany::platform::gtk {

class LibnotifyNotifications final : public Notifications {
  public:
    // `runtime` must outlive this object; the application's does.
    LibnotifyNotifications(std::string app_name, Runtime& runtime);

    // Hands the notification to a worker, which talks to the notification service; a
    // notification the service does not take is dropped there, without a message.
    [[nodiscard]] Result<void> show(Notification notification) override;

  private:
    std::string m_app_name;
    Runtime& m_runtime;
};

}  // namespace pellany::platform::gtk
