pellany_fuzz_target(minisign_fuzz SOURCES minisign_fuzz.cpp LIBS pellany_update RUNS 100000)
