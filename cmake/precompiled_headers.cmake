# Precompiled headers for the heavy third-party libraries: every folder from the
# runtime up parses Boost.Asio, every test binary GoogleTest as well, and the
# compiler spent most of a build doing that again per source. Each header set is
# compiled once by a holder target that sees only third-party include paths (so
# a precompiled header never hands a lower layer a higher layer's headers) and
# reused by every target built with the same flags.
#
# The fuzz build (clang) stays without them: clang refuses a reused header on
# any flag difference, and one build without them keeps every source's own
# includes complete.
if(ZENTRA_FUZZ)
  set(zentra_pch_default OFF)
else()
  set(zentra_pch_default ON)
endif()
option(ZENTRA_PCH "Precompile the heavy third-party headers" ${zentra_pch_default})

# ccache caches a compilation that uses a precompiled header only when told to
# trust the header's defines and time macros (its own manual's advice). Each
# hit hashes the whole precompiled header (some 200 MB); the inode cache keeps
# that hash between compilations (a third off a fully cached rebuild).
if(ZENTRA_PCH)
  set(zentra_ccache_sloppiness pch_defines,time_macros)
  if(DEFINED ENV{CCACHE_SLOPPINESS})
    set(zentra_ccache_sloppiness "$ENV{CCACHE_SLOPPINESS},${zentra_ccache_sloppiness}")
  endif()
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache")
      set(CMAKE_${lang}_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=${zentra_ccache_sloppiness}
          CCACHE_INODECACHE=true ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()

# The standard headers nearly every source of ours includes.
set(zentra_pch_std_headers
  <algorithm> <array> <chrono> <cstddef> <cstdint> <expected> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <tuple> <utility>
  <variant> <vector>)

# GStreamer's flags bring -pthread (which defines _REENTRANT) to the upper layers
# only; a header compiled without it is refused there and one compiled with it
# below. Holders and users all take it, so one header serves every layer.
set(zentra_pch_options -pthread)

# zentra_pch_holder(<name> HEADERS <headers...> DEPS <targets...>): the target
# that compiles one precompiled header set, with the same flags as its users
# (DEPS brings the same usage requirements as theirs).
function(zentra_pch_holder name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${zentra_pch_options})
  target_precompile_headers(${name} PRIVATE ${zentra_pch_std_headers} ${ARG_HEADERS})
endfunction()

set(zentra_pch_asio_headers <boost/asio.hpp> <boost/asio/experimental/concurrent_channel.hpp>)

# zentra_use_pch(<target> ASIO|TESTS): <target> compiles with the Boost.Asio set,
# or with the test set (Boost.Asio and GoogleTest with GoogleMock). The holders
# are made on first use, after the project-wide compile options, so that they
# compile with the same flags as their users.
function(zentra_use_pch target kind)
  if(NOT ZENTRA_PCH)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${zentra_pch_options})
  if(kind STREQUAL "ASIO")
    if(NOT TARGET zentra_pch_asio)
      zentra_pch_holder(zentra_pch_asio HEADERS ${zentra_pch_asio_headers}
        DEPS Boost::headers Threads::Threads)
    endif()
    target_precompile_headers(${target} REUSE_FROM zentra_pch_asio)
  elseif(kind STREQUAL "TESTS")
    if(NOT TARGET zentra_pch_tests)
      find_package(GTest REQUIRED)
      zentra_pch_holder(zentra_pch_tests
        HEADERS ${zentra_pch_asio_headers} <gtest/gtest.h> <gmock/gmock.h>
        DEPS Boost::headers Threads::Threads GTest::gtest GTest::gmock)
    endif()
    target_precompile_headers(${target} REUSE_FROM zentra_pch_tests)
  else()
    message(FATAL_ERROR "zentra_use_pch: unknown kind ${kind}")
  endif()
endfunction()
