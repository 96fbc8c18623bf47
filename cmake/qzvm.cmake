# Shared build settings and the helpers every component uses.

if(WIN32)
  set(QZVM_PLATFORM windows)
else()
  set(QZVM_PLATFORM linux)
endif()

# GCC 12 at -O3 reports array bounds it cannot prove inside the standard
# library's vector code; -O2 is as fast for this code and quieter.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
# The sanitizer trees need line tables for their reports, not the full debug
# information, which took a quarter of their compile time and half of every
# object.
if(QZVM_SANITIZE OR QZVM_TSAN)
  set(CMAKE_C_FLAGS_DEBUG "-g1")
  set(CMAKE_CXX_FLAGS_DEBUG "-g1")
endif()

add_library(qzvm_options INTERFACE)
target_compile_options(qzvm_options INTERFACE -Wall -Wextra -Werror=return-type)
if(QZVM_WERROR)
  # GCC 12 reports these inside inlined standard library code it cannot prove
  # safe (its known false positives); they stay warnings.
  target_compile_options(qzvm_options INTERFACE -Werror
    -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread)
endif()
if(QZVM_SANITIZE)
  target_compile_options(qzvm_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1)
  target_link_options(qzvm_options INTERFACE -fsanitize=address,undefined)
endif()
if(QZVM_TSAN)
  # Asio's fences are invisible to ThreadSanitizer; GCC says so for every file
  # that includes it, which is no finding of ours.
  target_compile_options(qzvm_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -O1 -Wno-tsan)
  target_link_options(qzvm_options INTERFACE -fsanitize=thread)
endif()
if(WIN32)
  target_compile_definitions(qzvm_options INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_options(qzvm_options INTERFACE -static)
  # Boost is header-only here and must be reached through a folder holding only
  # its own headers: adding the host's include folder breaks mingw's libc headers.
  find_path(QZVM_HOST_BOOST_INCLUDE boost/version.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(QZVM_BOOST_ROOT ${CMAKE_BINARY_DIR}/boost-include)
  file(MAKE_DIRECTORY ${QZVM_BOOST_ROOT})
  file(CREATE_LINK ${QZVM_HOST_BOOST_INCLUDE}/boost ${QZVM_BOOST_ROOT}/boost SYMBOLIC)
  target_include_directories(qzvm_options SYSTEM INTERFACE ${QZVM_BOOST_ROOT})
  target_link_libraries(qzvm_options INTERFACE ws2_32 mswsock)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(qzvm_options INTERFACE Threads::Threads)
endif()
target_compile_definitions(qzvm_options INTERFACE
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB BOOST_ALL_NO_LIB)
target_include_directories(qzvm_options INTERFACE ${PROJECT_SOURCE_DIR})

# The test files are compiled unoptimised in the sanitizer trees, in two
# thirds of the time: the work they test runs in the libraries, which stay
# optimised. Linked after qzvm_options, so that its -O0 comes after the -O1. The
# optimised Windows tree compiles them at -O1, which still runs the analyses
# behind the warnings that need the optimiser.
add_library(qzvm_test_options INTERFACE)
if(QZVM_SANITIZE OR QZVM_TSAN)
  target_compile_options(qzvm_test_options INTERFACE -O0)
elseif(WIN32)
  target_compile_options(qzvm_test_options INTERFACE -O1)
endif()

# Linking the sanitizer trees' programs took a twentieth of their build with
# the default linker; lld does it in a fraction of that.
find_program(QZVM_LLD ld.lld)
if((QZVM_SANITIZE OR QZVM_TSAN) AND QZVM_LLD)
  target_link_options(qzvm_options INTERFACE -fuse-ld=lld)
endif()

# A rebuild of an unchanged source costs nothing when ccache is there.
# The precompiled headers are cached only when ccache hashes their content
# and not the defines and times recorded in them.
find_program(QZVM_CCACHE ccache)
find_program(QZVM_ENV env)
if(QZVM_CCACHE AND QZVM_ENV AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${QZVM_ENV} CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${QZVM_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# qzvm_library(NAME SOURCES... [PLATFORM_SOURCES stem...] [DEPS ...])
# A PLATFORM_SOURCES stem "x" adds x_linux.cc or x_windows.cc.
function(qzvm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PLATFORM_SOURCES;DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  foreach(stem IN LISTS ARG_PLATFORM_SOURCES)
    list(APPEND srcs ${stem}_${QZVM_PLATFORM}.cc)
  endforeach()
  add_library(${name} STATIC ${srcs})
  # A library's sources share most of their headers: read together, those are
  # parsed and their templates compiled once per batch, in half the time.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${QZVM_UNITY})
  target_link_libraries(${name} PUBLIC qzvm_options ${ARG_DEPS})
endfunction()

# qzvm_test(NAME SOURCES... DEPS ... [LINUX_SOURCES ...] [LINUX_DEPS ...]
#           [LINUX_DEFINITIONS ...] [LINUX_ONLY])
# One test program per component; under mingw ctest runs it through wine.
# The LINUX_ arguments are left out of the Windows build.
function(qzvm_test name)
  cmake_parse_arguments(ARG "LINUX_ONLY" "" "SOURCES;DEPS;LINUX_SOURCES;LINUX_DEPS;LINUX_DEFINITIONS"
                        ${ARGN})
  if(NOT QZVM_TESTS)
    return()
  endif()
  if(ARG_LINUX_ONLY AND WIN32)
    return()
  endif()
  if(NOT WIN32)
    list(APPEND ARG_SOURCES ${ARG_LINUX_SOURCES})
    list(APPEND ARG_DEPS ${ARG_LINUX_DEPS})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qzvm_options ${ARG_DEPS} GTest::gtest_main GTest::gmock qzvm_test_options)
  if(QZVM_UNITY)
    # Each batch reads GoogleTest once; CMake cannot share one precompiled
    # header with batched targets.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  else()
    target_precompile_headers(${name} REUSE_FROM qzvm_test_pch)
  endif()
  # The shared headers are C++ only.
  foreach(src IN LISTS ARG_SOURCES)
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(NOT WIN32)
    target_compile_definitions(${name} PRIVATE ${ARG_LINUX_DEFINITIONS})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# GoogleTest is built from the sources Debian ships, so the mingw build gets it too.
macro(qzvm_add_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  find_path(QZVM_GTEST_SOURCE_DIR googletest/CMakeLists.txt PATH_SUFFIXES src/googletest
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_subdirectory(${QZVM_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
  if(NOT QZVM_UNITY)
    qzvm_add_test_pch()
  endif()
endmacro()

# Every test file parses GoogleTest; the test programs read it precompiled
# once, made with the flags they all share (their own definitions name nothing
# it uses). A test file's compile took a seventh less user time and a little
# more system time, loading it. Only GoogleTest: with GoogleMock and the
# standard headers the tests use added, loading it cost more than it saved.
function(qzvm_add_test_pch)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qzvm_test_pch.cc CONTENT "")
  add_library(qzvm_test_pch OBJECT ${CMAKE_BINARY_DIR}/qzvm_test_pch.cc)
  target_link_libraries(qzvm_test_pch PRIVATE qzvm_options GTest::gtest qzvm_test_options)
  target_precompile_headers(qzvm_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
endfunction()
