# Installs the build in BUILD_DIR under a prefix with a space in it (the desktop entry
# must quote it) and under one without (the entry must not: the generic opener of
# xdg-utils would take the quotes as part of the program's name), and checks the layout
# that packages and the updater rely on.

file(REMOVE_RECURSE "${SCRATCH}")
# Installs under a umask that lets everyone write, as a careless administrator's might.
function(install_into prefix)
  execute_process(COMMAND sh -c "umask 000 && exec \"$@\"" sh
                          ${CMAKE_COMMAND} -E env ${ARGN}
                          ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                  RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed with ${status}")
  endif()
endfunction()

# What pkexec reads of the polkit action under `root`: its id, its message and the path
# of the program it may start, which must be `helper`.
function(check_polkit_action root helper)
  set(action "${root}/share/polkit-1/actions/${APP_IDENTIFIER}.update.policy")
  execute_process(
    COMMAND python3 -c "
import sys, xml.etree.ElementTree as tree
action = tree.parse(sys.argv[1]).getroot().find('action')
path = [a.text for a in action.findall('annotate')
        if a.get('key') == 'org.freedesktop.policykit.exec.path']
print(action.get('id'), action.findtext('message'), path, sep='|', end='')
" "${action}"
    RESULT_VARIABLE status OUTPUT_VARIABLE read ERROR_VARIABLE read)
  set(expected "${APP_IDENTIFIER}.update|Authentication is required to install Pellany's update|['${helper}']")
  if(NOT status EQUAL 0 OR NOT read STREQUAL expected)
    message(FATAL_ERROR "the polkit action ${action} reads as ${read}, not ${expected}")
  endif()
endfunction()

function(check_install prefix exec)
  install_into("${prefix}")

  set(app_folder "${prefix}/lib/pellany-desktop")
  if(NOT IS_DIRECTORY "${app_folder}" OR IS_SYMLINK "${app_folder}")
    message(FATAL_ERROR "no application folder at ${app_folder}")
  endif()
  execute_process(COMMAND test -x "${app_folder}/pellany-desktop" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the executable in the application folder is not executable")
  endif()
  # Its owner alone may change the folder and what it holds.
  execute_process(COMMAND find "${app_folder}" -perm /022 OUTPUT_VARIABLE writable)
  if(NOT writable STREQUAL "")
    message(FATAL_ERROR "others than the owner may change ${writable}")
  endif()
  # WebKit loads every library of the extension folder (the executable's) into the web
  # processes: the extension must be there, and nothing else that could be taken for one.
  file(GLOB libraries RELATIVE "${app_folder}" "${app_folder}/*.so*")
  if(NOT libraries STREQUAL "pellany-web-extension.so")
    message(FATAL_ERROR "the application folder holds the libraries [${libraries}], not the "
                        "web-process extension alone")
  endif()

  set(link "${prefix}/bin/pellany-desktop")
  file(REAL_PATH "${link}" target)
  if(NOT IS_SYMLINK "${link}" OR NOT target STREQUAL "${app_folder}/pellany-desktop")
    message(FATAL_ERROR "${link} is not a symbolic link into the application folder")
  endif()

  set(entry "${prefix}/share/applications/${APP_IDENTIFIER}.desktop")
  file(STRINGS "${entry}" lines)
  foreach(expected "Exec=${exec} %u" "Icon=${APP_IDENTIFIER}"
                   "MimeType=x-scheme-handler/pellany;")
    list(FIND lines "${expected}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "the desktop entry lacks the line ${expected}")
    endif()
  endforeach()
  execute_process(COMMAND desktop-file-validate "${entry}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate (${status}): ${output}")
  endif()

  foreach(size 32x32 128x128 256x256)
    set(icon "${prefix}/share/icons/hicolor/${size}/apps/${APP_IDENTIFIER}.png")
    if(NOT EXISTS "${icon}")
      message(FATAL_ERROR "no ${size} icon at ${icon}")
    endif()
  endforeach()

  # The install helper and its polkit action, in builds that install updates only.
  set(helper "${app_folder}/pellany-desktop-update-helper")
  set(action "${prefix}/share/polkit-1/actions/${APP_IDENTIFIER}.update.policy")
  if(INSTALLS_UPDATES)
    execute_process(COMMAND test -x "${helper}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "no executable install helper at ${helper}")
    endif()
    file(REAL_PATH "${helper}" real_helper)
    check_polkit_action("${prefix}" "${real_helper}")
  elseif(EXISTS "${helper}" OR EXISTS "${action}")
    message(FATAL_ERROR "a build without an updater key installs no install helper and no polkit action")
  endif()
endfunction()

check_install("${SCRATCH}/the prefix" "\"${SCRATCH}/the prefix/bin/pellany-desktop\"")
check_install("${SCRATCH}/plain" "${SCRATCH}/plain/bin/pellany-desktop")

# The application hands pkexec the real path of its helper, so the action must name that
# path however the prefix was written: with a doubled slash, a ".", through a link, or
# staged for another system (DESTDIR), where only the writing can be made normal.
if(INSTALLS_UPDATES)
  file(MAKE_DIRECTORY "${SCRATCH}/real")
  file(CREATE_LINK "${SCRATCH}/real" "${SCRATCH}/link" SYMBOLIC)
  file(REAL_PATH "${SCRATCH}" real_scratch)
  foreach(case "//doubled|doubled" "/./dotted/|dotted" "/link|real")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 written)
    list(GET case 1 real)
    install_into("${SCRATCH}${written}")
    check_polkit_action("${SCRATCH}${written}"
                        "${real_scratch}/${real}/lib/pellany-desktop/pellany-desktop-update-helper")
  endforeach()
  install_into("/usr//local/./" "DESTDIR=${SCRATCH}/staged")
  check_polkit_action("${SCRATCH}/staged/usr/local"
                      "/usr/local/lib/pellany-desktop/pellany-desktop-update-helper")
endif()

file(REMOVE_RECURSE "${SCRATCH}")
