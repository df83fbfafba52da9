# tovrin_add_test: one GoogleTest program of the test suite, built and registered with
# CTest in one call, so that tests/CMakeLists.txt is a list of programs.
#
#   tovrin_add_test(<target> UNIT|SOURCE|PLUGIN
#                   SOURCES <file>...
#                   [LABEL <label>]
#                   [PLATFORMS posix|windows...]
#                   [LIBRARIES <target>...]
#                   [DEFINITIONS <definition>...]
#                   [DEPENDS <target>...])
#
# The kind says what the program sees of the plug-in, and gives its CTest label:
#   UNIT    (label unit)    links the plug-in's code (tovrin_core) and includes its headers;
#   SOURCE  (label unit)    includes the plug-in's headers and links none of its code, for
#                           tests that compile the headers with settings of their own;
#   PLUGIN  (label plugin)  loads the built plug-in file through the host view
#                           (tests/plugin/HostView.h) and sees neither headers nor code.
# LABEL replaces that label (one per program: the generated registration of discovered
# cases cannot carry a list). PLATFORMS names where the program is built: posix
# (Linux, native and cross-built) or windows; without it, everywhere. Every program may
# include what lies under tests/ and links GoogleTest's main and the threads library.
#
# Target names: tovrin_<what>_test.

include(GoogleTest)
find_package(Threads REQUIRED)

# Registers a GoogleTest program with CTest under the CTest label `label`. Under wine a
# program that could not start may exit 0 having printed nothing, so there each program
# is one CTest test that passes only on GoogleTest's own summary line (which counts
# skipped cases apart: a program whose cases all skip prints "0 tests"); elsewhere every
# case is a CTest test of its own.
function(tovrin_register_gtest target label)
  if(WIN32)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES
      LABELS ${label}
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]"
      TIMEOUT 600)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
  endif()
endfunction()

function(tovrin_add_test target kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "LABEL" "SOURCES;PLATFORMS;LIBRARIES;DEFINITIONS;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "tovrin_add_test(${target}): SOURCES missing or unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_PLATFORMS)
    if(WIN32)
      set(platform windows)
    else()
      set(platform posix)
    endif()
    if(NOT platform IN_LIST arg_PLATFORMS)
      return()
    endif()
  endif()

  add_executable(${target} ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(kind STREQUAL "UNIT")
    target_link_libraries(${target} PRIVATE tovrin_core)
    set(kind_label unit)
  elseif(kind STREQUAL "SOURCE")
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE tovrin_warnings)
    set(kind_label unit)
  elseif(kind STREQUAL "PLUGIN")
    target_link_libraries(${target} PRIVATE tovrin_host_view)
    add_dependencies(${target} Tovrin)
    set(kind_label plugin)
  else()
    message(FATAL_ERROR "tovrin_add_test(${target}): kind ${kind} is none of UNIT, SOURCE, PLUGIN")
  endif()
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  if(arg_LABEL)
    set(kind_label ${arg_LABEL})
  endif()
  tovrin_register_gtest(${target} ${kind_label})
endfunction()
