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

# cobble_program_paths(<target> <MACRO> <program> [<MACRO> <program>]...)
#   Tells <target> where programs of this build are: each MACRO is defined as the path of its
#   program's executable, in quotes, and <target> is built after the programs. Does nothing when
#   <target> does not exist (a test left out with COBBLE_TESTS=OFF), so it can follow
#   cobble_test directly.
function(cobble_program_paths target)
  if(NOT TARGET ${target})
    return()
  endif()
  list(LENGTH ARGN n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "cobble_program_paths(${target}): want pairs of <MACRO> <program>")
  endif()
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARGN ${i} macro)
    list(GET ARGN ${j} program)
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endforeach()
endfunction()
