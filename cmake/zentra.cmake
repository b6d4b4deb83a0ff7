# The layers of src/, from the bottom up: a folder includes only the folders
# listed before it (and itself).
set(ZENTRA_LAYERS base crypto runtime platform proto session transport state viewer
    http cloud network update setup host)
# The folders whose sources use the runtime (Boost.Asio): they share its
# precompiled header.
set(ZENTRA_ASIO_LAYERS runtime platform transport viewer http cloud network update setup host)

# zentra_layer_include_dir(<folder> <out-var>): an include root that holds only
# the folders <folder> may use (links into src/), so that an upward include is
# a build error rather than a review finding.
function(zentra_layer_include_dir folder out)
  list(FIND ZENTRA_LAYERS ${folder} position)
  if(position EQUAL -1)
    message(FATAL_ERROR "src/${folder} is not in ZENTRA_LAYERS")
  endif()
  set(root ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  foreach(index RANGE ${position})
    list(GET ZENTRA_LAYERS ${index} layer)
    if(EXISTS ${PROJECT_SOURCE_DIR}/src/${layer} AND NOT EXISTS ${root}/${layer})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# zentra_library(<folder> DEPS <targets...>): the static library zentra_<folder>
# made of every source in src/<folder> and its subfolders (a folder's wings),
# seeing only the folders below it. Sources are globbed so that adding a file
# needs no edit here.
function(zentra_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(zentra_${folder} STATIC ${sources})
  zentra_layer_include_dir(${folder} include_root)
  target_include_directories(zentra_${folder} PUBLIC ${include_root})
  target_link_libraries(zentra_${folder} PUBLIC ${ARG_DEPS})
  if(folder IN_LIST ZENTRA_ASIO_LAYERS)
    zentra_use_pch(zentra_${folder} ASIO)
  endif()
endfunction()

# zentra_unit_tests(<folder> [NAME <binary>] [WINGS <subfolders...>]
#                   [GSTREAMER] [DEPS <targets...>]): one GoogleTest binary for the
# sources of tests/unit/<folder> (unit_<folder> unless NAME says otherwise) and
# of the WINGS subfolders named (none unless named), linked against the
# folder's library. Every binary's tests are labelled `threaded` and joins the
# `threaded_tests` target, which the ThreadSanitizer pass builds and runs, so a
# new test gets that check without a list to keep; GSTREAMER binaries (GLib's
# threads are not instrumented, so the checker cannot judge them) are labelled
# `gstreamer` instead.
function(zentra_unit_tests folder)
  cmake_parse_arguments(ARG "GSTREAMER" "NAME" "DEPS;WINGS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${folder}/*.cpp)
  foreach(wing ${ARG_WINGS})
    file(GLOB wing_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${folder}/${wing}/*.cpp)
    list(APPEND sources ${wing_sources})
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(name unit_${folder})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  endif()
  # One label each: gtest_discover_tests would read a second list item as a
  # property name.
  set(label threaded)
  if(ARG_GSTREAMER)
    set(label gstreamer)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE zentra_${folder} ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZENTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZENTRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  zentra_use_pch(${name} TESTS)
  # Listing the tests of a sanitized binary on a busy machine can take longer
  # than the module's 5 s default, which fails the whole ctest run.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS ${label})
  if(NOT ARG_GSTREAMER)
    if(NOT TARGET threaded_tests)
      add_custom_target(threaded_tests)
    endif()
    add_dependencies(threaded_tests ${name})
  endif()
endfunction()
