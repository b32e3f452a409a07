pellany_fuzz_target(semver_fuzz SOURCES semver_fuzz.cpp LIBS pellany_base RUNS 100000)
