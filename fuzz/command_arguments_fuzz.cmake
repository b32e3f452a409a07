pellany_fuzz_target(command_arguments_fuzz SOURCES command_arguments_fuzz.cpp
                    LIBS pellany_platform RUNS 100000)
