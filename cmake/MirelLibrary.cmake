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
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Unit tests of one library: every <dir>/tests/*_test.cpp becomes its own gtest binary
# <prefix>_<name>, so one area's tests build and run apart from the others'. Other .cpp files in
# tests/ are shared test helpers linked into each binary.
function(mirel_unit_tests prefix dir)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS "${dir}/tests/*_test.cpp")
  file(GLOB _all CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
  set(_helpers ${_all})
  if(_tests)
    list(REMOVE_ITEM _helpers ${_tests})
  endif()
  foreach(_t IN LISTS _tests)
    get_filename_component(_name ${_t} NAME_WE)
    set(_target ${prefix}_${_name})
    add_executable(${_target} ${_t} ${_helpers})
    target_link_libraries(${_target} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${_target} PRIVATE
      MIREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MIREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LABEL})
  endforeach()
endfunction()
