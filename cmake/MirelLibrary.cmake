# One static library per top-level directory: every .cpp below it except tests/ and fuzz/.
# Headers live beside their sources; the project root is the include root, so code includes
# "shared_types/model/http_result.hpp" and a reader finds the file where the include says.
function(mirel_library target dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER _srcs EXCLUDE REGEX "/(tests|fuzz|tools)/")
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Unit tests of one library: every .cpp in <dir>/tests becomes one gtest binary.
function(mirel_unit_tests target dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
  if(_tests)
    add_executable(${target} ${_tests})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      MIREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MIREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
endfunction()
