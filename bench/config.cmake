# Building the compiled-in context, and one admission check of a page command.
pellany_benchmark(config_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_bench.cpp
                  LIBS pellany_config)
