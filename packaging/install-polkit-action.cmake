# Runs at install time, in builds that install updates: the polkit action under which
# pkexec starts the install helper, for the prefix the install was given. pkexec finds
# the action by the helper's path, so the path is the prefix's, without DESTDIR.

set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(helper "${CMAKE_INSTALL_PREFIX}/lib/pellany-desktop/pellany-desktop-update-helper")
# The application hands pkexec the path its own executable has for the kernel: no "."
# or doubled slash, every link resolved. A prefix written another way ("/usr//local",
# "/usr/./local", a link to the real folder) would name another path, and pkexec would
# then ask under its generic action. The helper is in place by now, so its real path is
# known; a tree staged for another system (DESTDIR) has that system's links, not this
# one's, and its path is only made normal.
if("$ENV{DESTDIR}" STREQUAL "")
  file(REAL_PATH "${helper}" helper)
else()
  cmake_path(NORMAL_PATH helper)
endif()
# The path goes into XML text.
string(REPLACE "&" "&amp;" helper "${helper}")
string(REPLACE "<" "&lt;" helper "${helper}")
string(REPLACE ">" "&gt;" helper "${helper}")
set(PELLANY_HELPER_PATH "${helper}")
set(PELLANY_POLKIT_ACTION "${PELLANY_APP_IDENTIFIER}.update")
set(action "${prefix}/share/polkit-1/actions/${PELLANY_POLKIT_ACTION}.policy")
configure_file("${PELLANY_POLKIT_ACTION_TEMPLATE}" "${action}" @ONLY)
message(STATUS "Installing: ${action}")
