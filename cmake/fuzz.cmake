# Fuzz targets, built two ways from the same sources.
#
#   chk_add_fuzzer(<name> SOURCES <src>... [LIBS <lib>...] [CORPUS <dir>] [MAX_LEN <n>])
#
# <src> defines `extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t)` and
# reports a finding by crashing (abort, a failed check, a sanitizer report).
# CORPUS is the committed seed corpus, one input per file; it defaults to
# <current source dir>/fuzz/corpus/<name>. MAX_LEN (default 4096) is the longest input
# that scripts/fuzz.sh lets libFuzzer try.
#
# - With CHK_FUZZ (preset `fuzz`, clang): a libFuzzer binary, built with
#   -fsanitize=fuzzer,address,undefined; everything else in the build is instrumented
#   for coverage too. scripts/fuzz.sh runs every target for a bounded time on a copy
#   of its corpus; it finds the targets through the files in <build>/fuzz_targets/,
#   and builds only them (target `fuzzers`), not the programs beside them.
# - With CHK_BUILD_TESTS (any compiler, also under preset `asan`): the same sources
#   linked with internal/testing/fuzz_replay_main.cc (compiled once for all), and one
#   CTest test per corpus file, named fuzz.<name>/<file>, so the corpus is replayed on
#   every test run.
#
# Example, in internal/foo/CMakeLists.txt:
#   chk_add_fuzzer(foo_parse_fuzz SOURCES fuzz/foo_parse_fuzz.cc LIBS chk::foo)
# and seed inputs in internal/foo/fuzz/corpus/foo_parse_fuzz/.

if(CHK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CHK_FUZZ needs clang (libFuzzer); use the `fuzz` preset")
  endif()
  # Coverage and sanitizers for all code; the fuzzer main only in chk_add_fuzzer targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/fuzz_targets)
endif()

function(chk_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SOURCES)
    message(FATAL_ERROR "chk_add_fuzzer(${name}): no SOURCES")
  endif()
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()

  if(CHK_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_features(${name} PRIVATE cxx_std_20)
    target_link_libraries(${name} PRIVATE chk_warnings ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY CHK_FUZZERS ${name})
    # One line each: binary, seed corpus, max_len.
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets/${name}.txt
         CONTENT "$<TARGET_FILE:${name}>\n${F_CORPUS}\n${F_MAX_LEN}\n")
  elseif(CHK_BUILD_TESTS)
    # The replay main is the same for every target: compiled once (3 s a target).
    if(NOT TARGET chk_fuzz_replay_main)
      add_library(chk_fuzz_replay_main OBJECT
                  ${PROJECT_SOURCE_DIR}/internal/testing/fuzz_replay_main.cc)
      target_compile_features(chk_fuzz_replay_main PRIVATE cxx_std_20)
      target_link_libraries(chk_fuzz_replay_main PRIVATE chk_warnings)
    endif()
    add_executable(${name} ${F_SOURCES} $<TARGET_OBJECTS:chk_fuzz_replay_main>)
    target_compile_features(${name} PRIVATE cxx_std_20)
    target_link_libraries(${name} PRIVATE chk_warnings ${F_LIBS})
    file(GLOB inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${F_CORPUS}/*)
    if(NOT inputs)
      add_test(NAME fuzz.${name}/empty-input COMMAND ${name})
    endif()
    foreach(input IN LISTS inputs)
      get_filename_component(input_name ${input} NAME)
      add_test(NAME fuzz.${name}/${input_name} COMMAND ${name} ${input})
    endforeach()
  endif()
endfunction()
