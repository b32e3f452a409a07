# The install layout that packages and the updater share:
#   <prefix>/lib/pellany-desktop/     the application folder, replaced whole by an update
#   <prefix>/bin/pellany-desktop      a symbolic link to the executable in that folder
#   <prefix>/share/applications/      the desktop entry, which also claims pellany:// links
#   <prefix>/share/icons/hicolor/     the application icon in each size drawn
#   <prefix>/share/polkit-1/actions/  the action under which pkexec starts the install
#                                     helper (builds that install updates)
# Everything the application reads at run time (its page, its tray icon) is compiled
# into the executable; the application folder holds it and, beside it, the web-process
# extension that WebKit loads into the application's web processes, and the install
# helper in builds that install updates.

# The folders an install makes are changed by their owner alone, whatever the umask of
# whoever installs: the install helper refuses to work as root in an application
# folder that others may change, and scripts/release packs the folder as it lies.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS pellany-desktop RUNTIME DESTINATION lib/pellany-desktop)
install(TARGETS pellany-web-extension LIBRARY DESTINATION lib/pellany-desktop
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The install helper and its polkit action come only with an updater key: without one
# the helper could install nothing, and a program that pkexec may start as root has no
# place where it cannot serve.
string(STRIP "${PELLANY_UPDATER_PUBLIC_KEY}" updater_key)
if(NOT updater_key STREQUAL "")
  install(TARGETS pellany-desktop-update-helper RUNTIME DESTINATION lib/pellany-desktop)
  install(CODE "
    set(PELLANY_APP_IDENTIFIER \"${PELLANY_APP_IDENTIFIER}\")
    set(PELLANY_VENDOR_URL \"${PELLANY_PRODUCTION_ORIGIN}\")
    set(PELLANY_POLKIT_ACTION_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/polkit-action.in\")
  ")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-polkit-action.cmake)
endif()

# The link and the desktop entry are made when installing, not when configuring, so
# that `cmake --install --prefix` and DESTDIR both give the prefix they name.
install(CODE "
  set(PELLANY_APP_IDENTIFIER \"${PELLANY_APP_IDENTIFIER}\")
  set(PELLANY_DESKTOP_ENTRY_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/desktop-entry.in\")
  set(PELLANY_DESKTOP_EXEC_TOOL \"$<TARGET_FILE:pellany_desktop_exec>\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-entry.cmake)

foreach(icon 32x32:32x32 128x128:128x128 128x128@2x:256x256)
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 source)
  list(GET parts 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${source}.png
          DESTINATION share/icons/hicolor/${size}/apps
          RENAME ${PELLANY_APP_IDENTIFIER}.png)
endforeach()
