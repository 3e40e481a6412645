# Shared build settings for both trees.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()
set(CMAKE_C_FLAGS_RELEASE "-O2")
set(CMAKE_CXX_FLAGS_RELEASE "-O2")

add_compile_options(-Wall -Wextra -fno-strict-aliasing)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
# Every binary carries its runtime so it imports system DLLs only.
add_link_options(-static -s)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VYR_32BIT ON)
  # Whether this machine's kernel runs 32-bit code; if not, the tests run in
  # an emulated machine (scripts/guest).
  execute_process(COMMAND /usr/lib/wine/wine --version RESULT_VARIABLE r OUTPUT_QUIET ERROR_QUIET)
  if(r EQUAL 0)
    set(VYR_RUNS_32BIT ON)
  else()
    set(VYR_RUNS_32BIT OFF)
  endif()
  # Plain i686: SSE2 only in the kernels that ask for it.
  add_compile_options(-march=i686 -mno-sse2 -mfpmath=387)
else()
  set(VYR_32BIT OFF)
endif()

set(VYR_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(VYR_ROOT ${VYR_ROOT} ABSOLUTE)
set(VYR_WINEPREFIX ${CMAKE_BINARY_DIR}/../wineprefix CACHE PATH "Wine prefix the tests share")
get_filename_component(VYR_WINEPREFIX ${VYR_WINEPREFIX} ABSOLUTE)

# GoogleTest, cross-built from the distribution's sources.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -w)
  endif()
endforeach()

enable_testing()

# The shared Wine prefix is made once, before any test runs. Host tests that
# change the prefix carry the label "wineprefix": where 32-bit programs run
# in the emulated machine, they are repeated there in its own prefix first.
if(NOT TEST wine_prefix)
  add_test(NAME wine_prefix COMMAND ${VYR_ROOT}/scripts/wine-prefix.sh)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine LABELS wineprefix
    ENVIRONMENT "WINEPREFIX=${VYR_WINEPREFIX}" TIMEOUT 300)
endif()

# vyr_test(<name> SOURCES ... [LIBS ...] [ARGS ...] [TIMEOUT s] [WINDOWS])
# Builds a GoogleTest program and runs it once under Wine.
function(vyr_test name)
  cmake_parse_arguments(T "WINDOWS;NOGTEST" "TIMEOUT;WORKING_DIRECTORY" "SOURCES;LIBS;ARGS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_NOGTEST)
    target_link_libraries(${name} PRIVATE ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest_main gtest)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(VYR_32BIT AND NOT VYR_RUNS_32BIT)
    # Run alone by hand, a test boots the emulated machine for itself.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3 + 900")
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "WINEPREFIX=${VYR_WINEPREFIX};VYR_SOURCE_DIR=${VYR_ROOT};VYR_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
endfunction()

# vyr_host_test(<name> COMMAND ...): a test that runs on the build machine
# (scripts that inspect binaries or make reference files).
# IN_GUEST: the script starts the tree's programs itself; a 32-bit tree's
# then runs where 32-bit programs can (scripts/guest/in-guest.sh).
function(vyr_host_test name)
  cmake_parse_arguments(T "IN_GUEST" "TIMEOUT" "COMMAND;DEPENDS" ${ARGN})
  if(T_IN_GUEST AND VYR_32BIT)
    list(PREPEND T_COMMAND ${VYR_ROOT}/scripts/guest/in-guest.sh)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED wine SKIP_RETURN_CODE 77
    ENVIRONMENT "WINEPREFIX=${VYR_WINEPREFIX};VYR_SOURCE_DIR=${VYR_ROOT};VYR_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Programs, plug-ins and tests side by side, so tests find what they load.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
