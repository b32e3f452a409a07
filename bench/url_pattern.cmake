# Matching a URL against the application's remote pattern, and compiling that pattern.
pellany_benchmark(url_pattern_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_pattern_bench.cpp
                  LIBS pellany_url_pattern)
