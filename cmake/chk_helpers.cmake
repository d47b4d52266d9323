# chk_add_library(name SOURCES...): one static library per folder, alias chk::name.
function(chk_add_library name)
  add_library(chk_${name} STATIC ${ARGN})
  add_library(chk::${name} ALIAS chk_${name})
  target_compile_features(chk_${name} PUBLIC cxx_std_20)
  target_include_directories(chk_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(chk_${name} PRIVATE chk_warnings)
endfunction()

# chk_add_test(name SOURCES... [LIBS libs...]): a GoogleTest binary run through CTest.
function(chk_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_features(${name} PRIVATE cxx_std_20)
  target_link_libraries(${name} PRIVATE chk_warnings ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CHK_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata")
endfunction()
