# The start-up comparison: a bare WebKitGTK window that bench/startup/measure runs side
# by side with the application. Only built here; the measurement is run by hand.
if(PELLANY_WITH_GTK AND NOT PELLANY_FUZZ)
  pkg_check_modules(PELLANY_BARE_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  add_executable(pellany-bare-webview ${CMAKE_CURRENT_LIST_DIR}/startup/bare_webview.cpp)
  target_link_libraries(pellany-bare-webview PRIVATE PkgConfig::PELLANY_BARE_WEBKIT)
endif()
