# The Debian package, made by CPack from the install layout (`cpack` in a tree configured
# with PELLANY_DEBIAN_PACKAGE, whose program has no updater: dpkg owns the package's
# files, so only the package manager may replace them). Its version is the application's with the
# packaging release of the compiled-in configuration, and its run-time dependencies are
# read from the executable by dpkg-shlibdeps, so they follow whatever the binary links.

# The packaging release lives in the compiled-in configuration; reading it from there
# keeps one place to change it.
file(READ ${PROJECT_SOURCE_DIR}/config/context.cpp context_source)
if(NOT context_source MATCHES "\\.linux_package_release = \"([0-9A-Za-z.+~]+)\"")
  message(FATAL_ERROR "config/context.cpp holds no Linux package release")
endif()
set(PELLANY_PACKAGE_RELEASE ${CMAKE_MATCH_1})
set(PELLANY_PACKAGE_VERSION "${PROJECT_VERSION}-${PELLANY_PACKAGE_RELEASE}")

set(PELLANY_PACKAGE_MAINTAINER "Pellany <desktop@pellany.ai>" CACHE STRING
    "The Maintainer field of the Debian package")

# The changelog is written by hand for each release; a package whose changelog does not
# name its own version would mislead whoever reads it, so the build stops instead.
set(changelog ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^pellany-desktop \\(${PELLANY_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog must begin with the entry for "
                      "${PELLANY_PACKAGE_VERSION}, not: ${changelog_head}")
endif()

# Debian wants the changelog compressed as much as gzip can and without a time stamp. It
# is made when configuring, so that installing needs no build step beyond the program.
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
execute_process(COMMAND gzip -9 -n -c ${changelog}
                OUTPUT_FILE ${changelog_gz}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${changelog}")
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${changelog_gz}
        DESTINATION share/doc/pellany-desktop)

# Other trees install the same layout (the changelog and copyright included) but make no
# package: theirs is a self-updating program.
if(NOT PELLANY_DEBIAN_PACKAGE)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellany-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Pellany)
set(CPACK_PACKAGE_CONTACT "${PELLANY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pellany assistant for the desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Shows the Pellany web application in its own windows, with a tray menu,
a global shortcut that opens a quick-ask window, pellany:// links,
notifications, a badge and open at login.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)

set(CPACK_DEBIAN_PACKAGE_NAME pellany-desktop)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PELLANY_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELLANY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PELLANY_PRODUCTION_ORIGIN})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Directories in the package are 0755 whatever the umask of the machine that builds it.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
