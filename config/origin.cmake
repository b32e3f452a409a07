# pellany_origin_error(TEXT OUT): sets OUT to why TEXT cannot be the production web
# origin, or to nothing when it can. The origin is compiled into the pattern that
# decides which pages are the application's own, so it must be an origin exactly as
# the URL parser serializes one: "https://", a host in lower case (a DNS name, an IPv4
# address or a bracketed IPv6 address), and a port only when it is not the default.
# Anything more (a path, even a lone "/", a query, a fragment, credentials) or another
# scheme would compile into a pattern that admits almost nothing.
function(pellany_origin_error text out)
  set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
  set(host "(${label}(\\.${label})*|\\[[0-9a-f:.]+\\])")
  if(NOT text MATCHES "^https://${host}(:[0-9]+)?$")
    set(${out} "must be an https origin in lower case: \"https://\", a host and an optional port, with no path, query, fragment or credentials (\"${text}\")" PARENT_SCOPE)
    return()
  endif()
  if(text MATCHES ":([0-9]+)$")
    set(port "${CMAKE_MATCH_1}")
    if(port MATCHES "^0" OR port GREATER 65535 OR port EQUAL 443)
      set(${out} "must give a port from 1 to 65535 without leading zeros, and not the default 443 (\"${text}\")" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} "" PARENT_SCOPE)
endfunction()
