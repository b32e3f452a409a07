# Converting and encoding captured audio into the page's PCM messages, beside the limit
# of a plain copy and base64 encoding of the same PCM bytes.
pellany_benchmark(call_audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_audio_bench.cpp
                  LIBS pellany_call_audio)
