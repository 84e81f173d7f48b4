# The build's service address check (cmake/check_service_url.cmake), run by CTest:
#   cmake -DSOURCE_DIR=<source tree> -DWORK_DIR=<scratch folder> -P tests/cmake/service_url_check_test.cmake
# First a table of addresses through the check on its own (cmake -P, no compiler, no packages), then
# real configures of the source tree: plain http:// elsewhere stops before anything is looked for;
# loopback over http and any host over https configure completely.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT WORK_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src> -DWORK_DIR=<dir> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(check ${SOURCE_DIR}/cmake/check_service_url.cmake)
set(expectedMessage "plain http:// is allowed only to this machine")
set(failures 0)

# CMake wraps a message's lines; compare with every run of blanks and line breaks as one blank.
function(flatten text out)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${text}")
  set(${out} "${flat}" PARENT_SCOPE)
endfunction()

function(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR n "${failures} + 1")
  set(failures ${n} PARENT_SCOPE)
endfunction()

# Plain http:// to another host, however it is written: refused.
set(refused
  "http://example.com"
  "http://example.com:80/api/v1"
  "HTTP://Example.COM"
  "Http://example.com"
  "  http://example.com  "
  "http://10.0.0.5:18080"
  "http://192.168.1.10"
  "http://0.0.0.0:18080"
  "http://127.0.0.1.nip.io"
  "http://127.0.0.1.example.com:18080"
  "http://localhost.example.com"
  "http://localhostx"
  "http://127.0.0.1@example.com"
  "http://127.0.0.1:18080@example.com/"
  "http://user:secret@example.com:8080/"
  "http://example.com#@127.0.0.1"
  "http://example.com?@127.0.0.1"
  "http://[::2]:18080"
  "http://[::10]"
  "http://[1::1]"
  "http://[::ffff:7f00:1]"
  "http://[::1].example.com"
  "http://[::1]x"
  "http://0177.0.0.1"
  "http://127.1"
  "http://2130706433"
  "http://127.0.0.256"
  "http://127.0.0.01"
  "http://%31%32%37.0.0.1"
  "http:example.com"
  "http:/example.com"
  "http:///example.com"
  "http://"
)
# Loopback over http, and anything over https: accepted.
set(accepted
  "http://127.0.0.1:18080"
  "http://127.0.0.1:1234"
  "http://127.0.0.1"
  "http://127.0.0.1/"
  "http://127.1.2.3/api"
  "http://127.255.255.255:9"
  "HTTP://127.0.0.1:1234"
  "http://localhost"
  "http://localhost:8080/svc"
  "http://LocalHost."
  "http://[::1]"
  "http://[::1]:18080/svc"
  "http://[0:0:0:0:0:0:0:1]:1"
  "http://[0000::0001]"
  "http://user@127.0.0.1:1/"
  "  http://127.0.0.1:1234\n"
  "https://example.com"
  "https://example.com:8443/api/v1"
  "HTTPS://Example.com"
  "https://10.0.0.5"
  "https://127.0.0.1:18080"
)

foreach(url IN LISTS refused)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DTQ_SERVICE_URL=${url}" -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  flatten("${err}" err)
  string(FIND "${err}" "${expectedMessage}" at)
  if(rc EQUAL 0)
    fail("accepted, should be refused: \"${url}\"")
  elseif(at EQUAL -1)
    fail("refused without the message: \"${url}\"\n${err}")
  endif()
endforeach()
foreach(url IN LISTS accepted)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DTQ_SERVICE_URL=${url}" -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("refused, should be accepted: \"${url}\"\n${err}")
  endif()
endforeach()

# Real configures of the source tree (no page bundle: nothing is built, only configured).
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/refused -DTQ_BUILD_FRONTEND=OFF
          -DTQ_SERVICE_URL=http://example.com
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
flatten("${err}" err)
string(FIND "${err}" "TQ_SERVICE_URL is \"http://example.com\": ${expectedMessage}" at)
if(rc EQUAL 0)
  fail("configure with http://example.com succeeded")
elseif(at EQUAL -1)
  fail("configure with http://example.com failed without the message:\n${err}")
endif()
foreach(url "http://127.0.0.1:1234" "https://example.com")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/accepted -DTQ_BUILD_FRONTEND=OFF
            "-DTQ_SERVICE_URL=${url}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("configure with ${url} failed:\n${err}")
  else()
    file(READ ${WORK_DIR}/accepted/generated/build_config.h config)
    string(FIND "${config}" "kServiceURL = \"${url}\"" at)
    if(at EQUAL -1)
      fail("configure with ${url} did not carry it into build_config.h:\n${config}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

list(LENGTH refused nRefused)
list(LENGTH accepted nAccepted)
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} service address case(s) failed")
endif()
message(STATUS "service address check: ${nRefused} refused, ${nAccepted} accepted, 3 real configures as expected")
