# zentra_library(<folder> DEPS <targets...>): the static library zentra_<folder>
# made of every source in src/<folder>. Sources are globbed so that adding a file
# needs no edit here.
function(zentra_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(zentra_${folder} STATIC ${sources})
  target_include_directories(zentra_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zentra_${folder} PUBLIC ${ARG_DEPS})
endfunction()

# zentra_unit_tests(<folder> [DEPS <targets...>]): one GoogleTest binary per
# folder of tests/unit, linked against its library.
function(zentra_unit_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${folder} ${sources})
  target_link_libraries(unit_${folder} PRIVATE zentra_${folder} ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_include_directories(unit_${folder} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(unit_${folder} PRIVATE
    ZENTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZENTRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(unit_${folder} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
endfunction()
