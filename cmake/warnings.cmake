# Compiler warnings for our own code. Third-party headers come from system
# include folders (Debian's /usr/include, and imported targets' folders, which
# CMake passes as -isystem), where the compiler stays silent; the generated
# protobuf oracle is compiled with -w.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

# scripts/test turns this on for every build it makes, so a warning fails CI.
# Off by default: a newer compiler on a developer's machine may warn where the
# CI compiler does not, and that must not break their build.
option(ZENTRA_WERROR "Treat compiler warnings as errors" OFF)
if(ZENTRA_WERROR)
  add_compile_options(-Werror)
endif()

# GCC 12 false positives from library code it inlines into ours, so only in
# optimised builds: the Debug builds (asan, tsan) inline none of it and keep
# these checks as they are.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(zentra_gcc12_optimised $<NOT:$<CONFIG:Debug>>)
  # libstdc++'s std::string move after operator+ (as in moved error texts): GCC
  # takes the copy out of the short-string buffer for one of the whole, longer
  # string (bogus -Warray-bounds, GCC meta-bug 56456). The same copy is then
  # reported by the string-operation checks, so all three go together.
  add_compile_options(
    $<${zentra_gcc12_optimised}:-Wno-array-bounds>
    $<${zentra_gcc12_optimised}:-Wno-stringop-overflow>
    $<${zentra_gcc12_optimised}:-Wno-stringop-overread>)
  # Asio's coroutine frames: GCC pairs the inlined aligned_alloc of the frame's
  # operator new with its out-of-line operator delete (GCC bug 109224).
  add_compile_options($<${zentra_gcc12_optimised}:-Wno-mismatched-new-delete>)
endif()

# GCC warns that ThreadSanitizer does not model atomic_thread_fence at every
# fence Asio's headers bring into our sources (its handler blocks and reference
# counts); our own code has none. Only the ThreadSanitizer build sees it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND ZENTRA_SANITIZE MATCHES "thread")
  add_compile_options(-Wno-tsan)
endif()
