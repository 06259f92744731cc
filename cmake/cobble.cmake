# cobble_library(<name> SOURCES ... [DEPS ...])
#   One static library per package directory. Headers are included by their path from the
#   repository root ("base/error.h"), so every library exports the root as its include dir.
function(cobble_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY COBBLE_LIBRARIES ${name})
endfunction()

# cobble_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
#   A GoogleTest binary registered with ctest as one test. Label "interop" marks tests that
#   need root or network namespaces; they print why they skip when those are missing. "e2e"
#   marks runs of the real programs. A test without a label is labelled "unit".
function(cobble_test name)
  if(NOT COBBLE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if("unit" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY COBBLE_UNIT_TESTS ${name})
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    # Tests with real peers make network namespaces, veth pairs and daemons with fixed names;
    # ctest runs them one at a time so they never trip over each other.
    if("interop" IN_LIST ARG_LABELS OR "e2e" IN_LIST ARG_LABELS)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK real_peers)
    endif()
  endif()
endfunction()
