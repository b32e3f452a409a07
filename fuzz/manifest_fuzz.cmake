pellany_fuzz_target(manifest_fuzz SOURCES manifest_fuzz.cpp LIBS pellany_update RUNS 100000)
