# The libraries that are installed for daemon authors (see cmake/install.cmake).
# They follow BUILD_SHARED_LIBS and are position-independent either way, so that
# their static form links into a daemon's shared objects too.
set(CHK_PACKAGED_LIBRARIES base proto msg)

# chk_add_library(name SOURCES...): one library per folder, alias chk::name; static
# unless it is one of the packaged libraries above.
function(chk_add_library name)
  if(name IN_LIST CHK_PACKAGED_LIBRARIES)
    add_library(chk_${name} ${ARGN})
    set_target_properties(chk_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(chk_${name} STATIC ${ARGN})
  endif()
  add_library(chk::${name} ALIAS chk_${name})
  target_compile_features(chk_${name} PUBLIC cxx_std_20)
  # A section per function and object, so that a program linked with
  # --gc-sections (chk is) carries only what it uses.
  target_compile_options(chk_${name} PRIVATE -ffunction-sections -fdata-sections)
  target_include_directories(chk_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  # Build-only: the warning flags are not part of what an installed library exports.
  target_link_libraries(chk_${name} PRIVATE $<BUILD_INTERFACE:chk_warnings>)
endfunction()

# What every test binary's own code is compiled with. The tests' own code is
# optimised only lightly (-Og) in the optimised builds: it is most of what is
# compiled, and GoogleTest's macros make -O2 slow on it, while the libraries
# under test keep their build's level.
function(chk_test_compile_options target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()

# One precompiled header of GoogleTest and the standard headers that the tests
# use, built once and reused by every test binary: parsing GoogleTest took a
# third of each test file's compile time.
if(CHK_BUILD_TESTS AND NOT TARGET chk_test_pch)
  find_package(GTest REQUIRED)
  add_library(chk_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
  chk_test_compile_options(chk_test_pch)
  target_link_libraries(chk_test_pch PRIVATE chk_warnings GTest::gtest GTest::gmock)
  target_precompile_headers(chk_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <chrono> <cstdint> <cstring> <functional> <map> <memory> <optional>
    <span> <string> <string_view> <thread> <utility> <vector>)
endif()

# chk_add_test(name SOURCES... [LIBS libs...] [TIMEOUT seconds] [LABELS labels...] [UNITY]): a
# GoogleTest binary run through CTest ("thread": the tsan preset runs it too).
function(chk_add_test name)
  cmake_parse_arguments(T "UNITY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_features(${name} PRIVATE cxx_std_20)
  target_link_libraries(${name} PRIVATE chk_warnings ${T_LIBS} GTest::gtest GTest::gtest_main)
  chk_test_compile_options(${name})
  target_precompile_headers(${name} REUSE_FROM chk_test_pch)
  # UNITY: the test's sources compiled as one translation unit, so that their
  # shares of GoogleTest's templates and our headers are compiled once
  # (msg_codec_test's six files: 42 s of CPU under asan, 24 s as one). Only for
  # tests whose files were written to share one (no clashing names in their
  # anonymous namespaces); libraries stay per file.
  if(T_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  endif()
  # A hung test fails after TIMEOUT seconds instead of holding up the whole run: a
  # bound for hangs only, far beyond an honest run on two busy CPUs.
  set(labels)
  if(T_LABELS)
    set(labels LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "CHK_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    ${labels})
endfunction()

# chk_descriptor_blob(TARGET PROTO FILE_NAME NAMESPACE SYMBOL): generates the
# compressed descriptor of PROTO, registered as FILE_NAME, as NAMESPACE::SYMBOL and
# compiles it into TARGET. The generator is the target descriptor_gen
# (internal/proto/gen).
function(chk_descriptor_blob target proto file_name ns symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND descriptor_gen ${proto} ${file_name} ${ns} ${symbol} ${out}
    DEPENDS descriptor_gen ${proto}
    COMMENT "Compressing the descriptor of ${file_name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
