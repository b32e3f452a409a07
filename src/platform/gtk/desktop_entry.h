// The one quoting rule for the Exec key of the desktop entries we write: the open-at-login
// entry, written by the running program, and the entry the install lays out, written
// through the build tool `pellany_desktop_exec`.
#pragma once

#include <string>
#include <string_view>

namespace pellany::platform::gtk {

// One argument (the executable's path first) as it goes in the Exec key's value: quoted
// only where the key reserves a character of it, since the generic opener of xdg-utils
// takes a command without reserved characters word for word, quotes included.
[[nodiscard]] std::string desktop_exec_quote(std::string_view argument);

}  // namespace pellany::platform::gtk
