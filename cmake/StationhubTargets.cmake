# Helpers every CMakeLists.txt of the tree may use.

# Marks a library as an engine: plain C++, never depending on Qt, however
# indirectly. stationhub_check_engines_qt_free() checks them all at the end of
# the configuration.
function(stationhub_engine_library target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "stationhub_engine_library: no target ${target}")
  endif()
  set_property(GLOBAL APPEND PROPERTY STATIONHUB_ENGINE_LIBRARIES ${target})
endfunction()

# A control module: a MODULE library that hosts load through the module
# loader (platform/control/ModuleLoader.h). Its symbols are hidden and only the
# entry point, stationhub_control_module, is exported (cmake/ControlModule.map);
# nothing of the static libraries it links shows in its dynamic symbol table. Every module gets a
# CTest that checks its exports (tests/CMakeLists.txt).
#   stationhub_add_control_module(<target> OUTPUT_NAME <name> SOURCES <files...>)
# builds lib<name>.so.
function(stationhub_add_control_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_NAME" "SOURCES")
  if(NOT arg_OUTPUT_NAME OR NOT arg_SOURCES)
    message(FATAL_ERROR "stationhub_add_control_module(${target}): OUTPUT_NAME and SOURCES are needed")
  endif()
  add_library(${target} MODULE ${arg_SOURCES})
  add_library(stationhub::${target} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${arg_OUTPUT_NAME}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Hidden symbols leave the linker's own (_edata, _end, __bss_start) and those
  # of static libraries built otherwise; the version script drops them too.
  set(map ${PROJECT_SOURCE_DIR}/cmake/ControlModule.map)
  target_link_options(${target} PRIVATE LINKER:--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  target_link_libraries(${target} PRIVATE stationhub::control)
  set_property(GLOBAL APPEND PROPERTY STATIONHUB_CONTROL_MODULES ${target})
endfunction()

# One CTest a control module: its dynamic symbol table lists the entry point
# and nothing else (cmake/CheckModuleExports.cmake).
function(stationhub_add_module_export_tests)
  get_property(modules GLOBAL PROPERTY STATIONHUB_CONTROL_MODULES)
  foreach(module IN LISTS modules)
    add_test(NAME module_exports.${module}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:${module}>
        -P ${PROJECT_SOURCE_DIR}/cmake/CheckModuleExports.cmake)
    set_tests_properties(module_exports.${module} PROPERTIES LABELS unit)
  endforeach()
endfunction()

# Fails the configuration when an engine library depends on Qt: walks each
# engine's LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES, through every target
# it reaches, and names the chain that leads to Qt.
function(stationhub_check_engines_qt_free)
  get_property(engines GLOBAL PROPERTY STATIONHUB_ENGINE_LIBRARIES)
  foreach(engine IN LISTS engines)
    set(queue "${engine}@${engine}")
    set(seen ${engine})
    while(queue)
      list(POP_FRONT queue entry)
      string(REPLACE "@" ";" parts "${entry}")
      list(GET parts 0 target)
      list(GET parts 1 chain)
      get_target_property(aliased ${target} ALIASED_TARGET)
      if(aliased)
        set(target ${aliased})
      endif()
      set(links "")
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(value ${target} ${property})
        if(value)
          list(APPEND links ${value})
        endif()
      endforeach()
      foreach(link IN LISTS links)
        # Generator expressions ($<LINK_ONLY:...>) wrap names; take every name out.
        string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" names "${link}")
        foreach(name IN LISTS names)
          if(name MATCHES "^Qt[0-9]*::" OR name MATCHES "^libQt[0-9]")
            message(FATAL_ERROR
              "Engine library ${engine} depends on Qt: ${chain} -> ${name}. "
              "Engines are plain C++; Qt belongs in the control framework, controls and programs.")
          endif()
          if(TARGET ${name} AND NOT name IN_LIST seen)
            list(APPEND seen ${name})
            list(APPEND queue "${name}@${chain} -> ${name}")
          endif()
        endforeach()
      endforeach()
    endwhile()
  endforeach()
endfunction()

# One test suite: a GoogleTest executable whose tests CTest finds one by one,
# each with the suite's labels.
#   stationhub_add_test_suite(<name> SOURCES <files...> LIBRARIES <libraries...>
#     LABELS <labels...> [ENVIRONMENT <VAR=value...>] [TIMEOUT <seconds>]
#     [DEFINITIONS <definitions...>] [DEPENDS <targets...>] [RUN_SERIAL]
#     [SLOW_TESTS <Suite.Test...>])
# Labels:
#   unit    fast, in one process: no child program, no network beyond the
#           process's own loopback sockets; `ctest -L unit` is the quick check
#   engine  an engine suite without Qt; CI runs these under ThreadSanitizer too
#   e2e     starts programs or real peers
#   slow    long tests
# SLOW_TESTS are tests of the suite that take the label slow in place of the
# suite's (a discovery of their own). An engine suite is checked like an
# engine library: nothing it links may reach Qt.
function(stationhub_add_test_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RUN_SERIAL" "TIMEOUT"
    "SOURCES;LIBRARIES;LABELS;ENVIRONMENT;DEFINITIONS;DEPENDS;SLOW_TESTS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES OR NOT arg_LABELS)
    message(FATAL_ERROR "stationhub_add_test_suite(${name}): SOURCES and LABELS are needed"
      " (unknown: ${arg_UNPARSED_ARGUMENTS})")
  endif()
  foreach(label IN LISTS arg_LABELS)
    if(NOT label MATCHES "^(unit|engine|e2e|slow)$")
      message(FATAL_ERROR "stationhub_add_test_suite(${name}): unknown label ${label}")
    endif()
  endforeach()

  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  if("engine" IN_LIST arg_LABELS)
    stationhub_engine_library(${name})
    set_property(GLOBAL APPEND PROPERTY STATIONHUB_ENGINE_SUITES ${name})
  endif()

  # Single-valued properties go through the discovery; labels and the
  # environment are lists, which it would split, so a script of our own that
  # CTest reads after the discovered tests sets them.
  set(properties "")
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  set(filter "")
  if(arg_SLOW_TESTS)
    list(JOIN arg_SLOW_TESTS ":" slow)
    set(filter TEST_FILTER "-${slow}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_LIST ${name}_SLOW_TESTS
      TEST_FILTER "${slow}" PROPERTIES ${properties})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_LIST ${name}_TESTS ${filter}
    PROPERTIES ${properties})
  set(text "")
  string(APPEND text "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${arg_LABELS}\")\n")
  if(arg_ENVIRONMENT)
    string(APPEND text
      "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${arg_ENVIRONMENT}\")\n")
  endif()
  string(APPEND text "endforeach()\n"
    "foreach(test IN LISTS ${name}_SLOW_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS slow)\n")
  if(arg_ENVIRONMENT)
    string(APPEND text
      "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${arg_ENVIRONMENT}\")\n")
  endif()
  string(APPEND text "endforeach()\n")
  file(WRITE "${script}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Writes <build>/engine-suites.txt, the suites labelled engine one a line, for
# CI's ThreadSanitizer tree, which builds and runs only those.
function(stationhub_write_engine_suites)
  get_property(suites GLOBAL PROPERTY STATIONHUB_ENGINE_SUITES)
  list(JOIN suites "\n" text)
  file(WRITE "${CMAKE_BINARY_DIR}/engine-suites.txt" "${text}\n")
endfunction()
