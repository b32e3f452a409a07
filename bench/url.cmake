pellany_benchmark(url_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_bench.cpp LIBS pellany_url)
