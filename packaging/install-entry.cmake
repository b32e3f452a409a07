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

# Openers that follow the freedesktop rules (GIO's, xdg-open) find the handler of a
# scheme through the directory's MIME cache, not by reading every entry, so a link
# reaches a fresh install only once the cache names it. A staged tree (DESTDIR) leaves
# that to the package's own trigger, which runs where the files finally land.
if("$ENV{DESTDIR}" STREQUAL "")
  find_program(PELLANY_UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(PELLANY_UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND "${PELLANY_UPDATE_DESKTOP_DATABASE}" "${prefix}/share/applications"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(WARNING "update-desktop-database failed (${status}): pellany links may not "
                      "reach this install until the desktop database is updated")
    endif()
  else()
    message(WARNING "update-desktop-database was not found: pellany links reach this "
                    "install only once the desktop database is updated")
  endif()
endif()
