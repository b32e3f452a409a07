pellany_fuzz_target(call_audio_fuzz SOURCES call_audio_fuzz.cpp LIBS pellany_call_audio
                    RUNS 100000)
