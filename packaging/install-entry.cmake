# Runs at install time, after the executable is in place: the link in bin/ and the
# desktop entry, both for the prefix the install was given.

set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# Relative, so that a staged tree (DESTDIR) still resolves where it is unpacked.
file(MAKE_DIRECTORY "${prefix}/bin")
file(REMOVE "${prefix}/bin/pellany-desktop")
file(CREATE_LINK ../lib/pellany-desktop/pellany-desktop "${prefix}/bin/pellany-desktop" SYMBOLIC)
message(STATUS "Installing: ${prefix}/bin/pellany-desktop")

# The Exec key names the link by its absolute path, so the entry also works for a
# prefix outside PATH. A character that the Exec key would need escaped is refused
# rather than written wrongly.
set(executable "${CMAKE_INSTALL_PREFIX}/bin/pellany-desktop")
if(executable MATCHES "[\"`$\\\\%\n]")
  message(FATAL_ERROR "The install prefix must not hold quotes, backquotes, dollar or "
                      "percent signs, backslashes or line breaks: ${CMAKE_INSTALL_PREFIX}")
endif()
set(PELLANY_EXEC "\"${executable}\"")
set(PELLANY_ICON "${PELLANY_APP_IDENTIFIER}")
set(entry "${prefix}/share/applications/${PELLANY_APP_IDENTIFIER}.desktop")
configure_file("${PELLANY_DESKTOP_ENTRY_TEMPLATE}" "${entry}" @ONLY)
message(STATUS "Installing: ${entry}")
