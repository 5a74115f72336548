# Checks that a control module's dynamic symbol table defines its entry point
# and nothing else.
#   cmake -DNM=<nm> -DMODULE=<lib...so> -P CheckModuleExports.cmake
# Sanitizer builds add the runtime's own hooks (__asan_*, __ubsan_*, ...),
# which are let through.
cmake_minimum_required(VERSION 3.25)
if(NOT NM OR NOT MODULE)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DMODULE=<module> -P CheckModuleExports.cmake")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${errors}")
endif()

set(entryPoint FALSE)
set(extra "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "<value> <type> <name>"
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  if(name STREQUAL "stationhub_control_module" AND type STREQUAL "T")
    set(entryPoint TRUE)
  elseif(NOT name MATCHES "^_*(asan|ubsan|tsan|sanitizer|odr_asan)")
    list(APPEND extra "${type} ${name}")
  endif()
endforeach()

if(NOT entryPoint)
  message(FATAL_ERROR "${MODULE} does not export stationhub_control_module")
endif()
if(extra)
  list(JOIN extra "\n  " text)
  message(FATAL_ERROR "${MODULE} exports more than its entry point:\n  ${text}")
endif()
message(STATUS "${MODULE}: exports only stationhub_control_module")
