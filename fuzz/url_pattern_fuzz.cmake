pellany_fuzz_target(url_pattern_fuzz SOURCES url_pattern_fuzz.cpp LIBS pellany_url_pattern
                    RUNS 20000)
