# Which texts the build takes as the production web origin: cmake -P this file.
include(${CMAKE_CURRENT_LIST_DIR}/../../config/origin.cmake)

set(accepted
  "https://pellany.ai"
  "https://localhost"
  "https://app.pellany.ai:8443"
  "https://127.0.0.1"
  "https://[::1]"
  "https://[::1]:8443"
  "https://xn--pllany-gva.example")
set(refused
  "https://pellany.ai/"
  "https://pellany.ai/app"
  "https://pellany.ai?x=1"
  "https://pellany.ai#top"
  "https://user:secret@pellany.ai"
  "https://user@pellany.ai"
  "http://pellany.ai"
  "wss://pellany.ai"
  "pellany.ai"
  "https://"
  "https://Pellany.ai"
  "https://pellany.ai."
  "https://-pellany.ai"
  "https://pellany..ai"
  "https://pellany.ai:"
  "https://pellany.ai:443"
  "https://pellany.ai:0"
  "https://pellany.ai:08443"
  "https://pellany.ai:65536"
  "https://pellany ai"
  " https://pellany.ai"
  "")

set(failures "")
foreach(text IN LISTS accepted)
  pellany_origin_error("${text}" error)
  if(error)
    string(APPEND failures "refused \"${text}\": ${error}\n")
  endif()
endforeach()
foreach(text IN LISTS refused)
  pellany_origin_error("${text}" error)
  if(NOT error)
    string(APPEND failures "accepted \"${text}\"\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
