# Libraries and test binaries compile in unity batches: each batch parses the Boost, gtest and JSON
# headers and instantiates their templates once instead of once per file. A batch is one
# translation unit, so two files of one target must not define the same name at file scope (in an
# anonymous namespace, `static`, or a file-scope `using`): shared helpers belong in a header or in
# base/. In a batch every file is an "included" file, so g++ reports types of one file's anonymous
# namespace used in templates as if a header leaked them.
set(MIREL_UNITY_BATCH 6 CACHE STRING "Files per unity batch (0: one batch per target)")
function(mirel_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MIREL_UNITY_BATCH})
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# One static library per top-level directory: every .cpp below it except tests/ and fuzz/.
# Headers live beside their sources; the project root is the include root, so code includes
# "shared_types/model/http_result.hpp" and a reader finds the file where the include says.
# EXCLUDE names further subdirectories left to a library of their own (e.g. the GTK shell).
function(mirel_library target dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER _srcs EXCLUDE REGEX "/(tests|fuzz|tools)/")
  foreach(_ex IN LISTS ARG_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "^${dir}/${_ex}/")
  endforeach()
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    mirel_unity(${target})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Every binary of tests labelled `unit` and what they run: the sanitizer build builds only these.
add_custom_target(all_unit_tests)

# Unit tests of one library: every .cpp in <dir>/tests/ goes into one gtest binary <prefix>_tests,
# compiled in unity batches. CTest still gets one entry per test, labelled `unit` unless LABEL says
# otherwise, so `ctest -R` and `-L unit` work as before. WORKING_DIRECTORY: where they run (the
# binary's directory by default).
function(mirel_unit_tests prefix dir)
  cmake_parse_arguments(ARG "" "LABEL;WORKING_DIRECTORY" "DEPS;RUNS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  set(_target ${prefix}_tests)
  add_executable(${_target} ${_srcs})
  mirel_unity(${_target})
  # The tests' own code is compiled for a shorter build, the code under test as the build says
  # (docs/PERFORMANCE.md, "The test build and CI"): in the Release build at -O1 (a fifth less time
  # for the test objects), under the sanitizers without line tables (a third less; a report still
  # names the test's functions, and the lines of the code under test and of every UBSan finding).
  if(MIREL_SANITIZE)
    target_compile_options(${_target} PRIVATE -g0)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${_target} PRIVATE -O1)
  endif()
  target_link_libraries(${_target} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${_target} PRIVATE
    MIREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MIREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(ARG_WORKING_DIRECTORY)
    file(MAKE_DIRECTORY ${ARG_WORKING_DIRECTORY})
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 120 WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
      PROPERTIES LABELS ${ARG_LABEL})
  else()
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${ARG_LABEL})
  endif()
  # RUNS: programs of this build the tests start (built before the tests run).
  if(ARG_RUNS)
    add_dependencies(${_target} ${ARG_RUNS})
  endif()
  if(ARG_LABEL STREQUAL "unit")
    add_dependencies(all_unit_tests ${_target})
  endif()
endfunction()

# Every add_test test of the calling directory gets a test sandbox (MIREL_TEST_SANDBOX, a directory
# of its own under the build tree, docs/ARCHITECTURE.md "Tests"): a program it starts without
# naming a sandbox inherits this one, so no stop of the services it runs reaches this user's file
# server or browsers. Call it after the directory's last add_test. (Unit-test binaries make a
# sandbox per process themselves: mirel-agent-core/tests/test_sandbox.hpp.)
function(mirel_sandbox_tests)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_test IN LISTS _tests)
    set_property(TEST ${_test} APPEND PROPERTY ENVIRONMENT
      "MIREL_TEST_SANDBOX=${CMAKE_BINARY_DIR}/test-sandboxes/${_test}")
  endforeach()
endfunction()

# Files compiled into a library (documents, the API page's scripts): each becomes a generated
# source holding `const char <symbol>[]` and `const std::size_t <symbol>_size` in NAMESPACE (the
# library declares them where it reads them). FILES entries are "path" (the symbol is the file
# name with every character but letters and digits as "_") or "path|symbol".
set(MIREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
function(mirel_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  foreach(_entry IN LISTS ARG_FILES)
    string(REPLACE "|" ";" _pair "${_entry}")
    list(GET _pair 0 _in)
    list(LENGTH _pair _parts)
    if(_parts GREATER 1)
      list(GET _pair 1 _symbol)
    else()
      get_filename_component(_name "${_in}" NAME)
      string(REGEX REPLACE "[^A-Za-z0-9]" "_" _symbol "${_name}")
    endif()
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${_symbol}.cpp)
    add_custom_command(
      OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${_in} -DOUTPUT=${_out} -DSYMBOL=${_symbol}
              -DNAMESPACE=${ARG_NAMESPACE} -P ${MIREL_EMBED_SCRIPT}
      DEPENDS ${_in} ${MIREL_EMBED_SCRIPT}
      COMMENT "Embedding ${_symbol}"
      VERBATIM)
    target_sources(${target} PRIVATE ${_out})
  endforeach()
endfunction()
