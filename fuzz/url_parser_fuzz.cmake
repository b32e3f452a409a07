pellany_fuzz_target(url_parser_fuzz SOURCES url_parser_fuzz.cpp LIBS pellany_url RUNS 100000)
