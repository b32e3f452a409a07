# Runs at install time, after the executable is in place: the link in bin/ and the
# desktop entry, both for the prefix the install was given.

set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# Relative, so that a staged tree (DESTDIR) still resolves where it is unpacked.
file(MAKE_DIRECTORY "${prefix}/bin")
file(REMOVE "${prefix}/bin/pellany-desktop")
file(CREATE_LINK ../lib/pellany-desktop/pellany-desktop "${prefix}/bin/pellany-desktop" SYMBOLIC)
message(STATUS "Installing: ${prefix}/bin/pellany-desktop")

# The Exec key names the link by its absolute path, so the entry also works for a
# prefix outside PATH. It is quoted by the rule of the open-at-login entry, through the
# program's own code: only where a character of the path needs it.
set(executable "${CMAKE_INSTALL_PREFIX}/bin/pellany-desktop")
execute_process(COMMAND "${PELLANY_DESKTOP_EXEC_TOOL}" "${executable}"
                OUTPUT_VARIABLE PELLANY_EXEC
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write the Exec key for ${executable} (${status})")
endif()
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
