# The host's network stays as it was through the whole test suite: the machine reads the host's
# interfaces for its connections and never changes them, whatever a test does to sharing, the
# firewall or a connection. ctest runs this script once before every test (MODE record) and once
# after all of them (MODE compare), beside the account files' check.
#   cmake -DMODE=record|compare -DRECORD=<file> -P HostNetwork.cmake
function(network out)
  set(text "")
  foreach(what addr route)
    execute_process(COMMAND ip ${what} RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(listing "no ip ${what}\n")
    endif()
    # Address lifetimes count down on their own.
    string(REGEX REPLACE "(valid|preferred)_lft [^ \n]+" "\\1_lft" listing "${listing}")
    string(APPEND text "== ip ${what}\n${listing}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(NOT RECORD)
  message(FATAL_ERROR "RECORD names no file")
endif()
network(now)
if(MODE STREQUAL "record")
  file(WRITE "${RECORD}" "${now}")
elseif(MODE STREQUAL "compare")
  if(NOT EXISTS "${RECORD}")
    message(FATAL_ERROR "no record of the host's network before the tests: ${RECORD}")
  endif()
  file(READ "${RECORD}" before)
  if(NOT before STREQUAL now)
    message(FATAL_ERROR "the host's network changed during the tests:\nbefore:\n${before}\nafter:\n${now}")
  endif()
else()
  message(FATAL_ERROR "MODE is record or compare, not '${MODE}'")
endif()
