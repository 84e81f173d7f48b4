# The service address a build carries (TQ_SERVICE_URL) may be plain http:// only to this machine:
# 127.0.0.0/8, localhost or [::1]. The update's SHA-256 digest comes from that service, so over plain
# HTTP anyone on the network path could offer any package and the digest to go with it.
#
# CMakeLists.txt includes this file and calls tq_check_service_url() before anything else is looked
# for, so a configure with such an address stops at once. It also runs on its own with the same
# outcome and message:
#   cmake -DTQ_SERVICE_URL=<address> -P cmake/check_service_url.cmake
#
# The host is read the way libcurl reads it, and only exact loopback forms count: anything odd
# (percent-encoding, octal or shortened IPv4, a second "@") is treated as another host.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Whether `host` (lower case, IPv6 in brackets) is the loopback interface.
function(tq_is_loopback_host host out)
  set(loopback FALSE)
  if(host STREQUAL "localhost" OR host STREQUAL "localhost.")
    set(loopback TRUE)
  elseif(host MATCHES "^127\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)$")
    if(CMAKE_MATCH_1 LESS_EQUAL 255 AND CMAKE_MATCH_2 LESS_EQUAL 255 AND CMAKE_MATCH_3 LESS_EQUAL 255)
      set(loopback TRUE)
    endif()
  elseif(host MATCHES "^\\[([0:]*:0?0?0?1)\\]$")
    # ::1 written out or shortened: zeros and colons, then a last group of 1; "::" or all eight groups.
    set(inner "${CMAKE_MATCH_1}")
    string(REGEX MATCHALL ":" colons "${inner}")
    list(LENGTH colons colonCount)
    if(inner MATCHES "::" OR colonCount EQUAL 7)
      if(NOT inner MATCHES ":::" AND NOT inner MATCHES "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
        set(loopback TRUE)
      endif()
    endif()
  endif()
  set(${out} ${loopback} PARENT_SCOPE)
endfunction()

# Scheme (lower case) and host (lower case, IPv6 in brackets, no user or port) of an address.
function(tq_service_url_parts url outScheme outHost)
  string(STRIP "${url}" rest)
  set(scheme "")
  if(rest MATCHES "^([A-Za-z][A-Za-z0-9+.-]*):(.*)$")
    string(TOLOWER "${CMAKE_MATCH_1}" scheme)
    set(rest "${CMAKE_MATCH_2}")
  endif()
  # libcurl takes one to three slashes after the scheme.
  string(REGEX REPLACE "^/+" "" rest "${rest}")
  # The authority ends at the path, the query or the fragment; the user part ends at an "@".
  string(REGEX REPLACE "[/?#].*$" "" authority "${rest}")
  string(REGEX REPLACE "^.*@" "" hostPort "${authority}")
  if(hostPort MATCHES "^(\\[[0-9A-Fa-f:.%]*\\])(:[0-9]*)?$")
    set(host "${CMAKE_MATCH_1}")
  elseif(hostPort MATCHES "^\\[")
    set(host "${hostPort}")  # not an address libcurl would take; no loopback form either
  else()
    string(REGEX REPLACE ":[^:]*$" "" host "${hostPort}")
  endif()
  string(TOLOWER "${host}" host)
  set(${outScheme} "${scheme}" PARENT_SCOPE)
  set(${outHost} "${host}" PARENT_SCOPE)
endfunction()

# Stops the configure (or the script) when `url` is plain http:// to anything but loopback.
function(tq_check_service_url url)
  tq_service_url_parts("${url}" scheme host)
  if(scheme STREQUAL "http")
    tq_is_loopback_host("${host}" loopback)
    if(NOT loopback)
      message(FATAL_ERROR
        "TQ_SERVICE_URL is \"${url}\": plain http:// is allowed only to this machine "
        "(127.0.0.0/8, localhost, [::1]). The update's digest comes from this service, so over plain "
        "HTTP anyone on the network path could offer any package. Use https:// for any other host.")
    endif()
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED TQ_SERVICE_URL)
    message(FATAL_ERROR "usage: cmake -DTQ_SERVICE_URL=<address> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  tq_check_service_url("${TQ_SERVICE_URL}")
endif()
