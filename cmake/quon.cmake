# quon_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares the static library of libs/<name>: every .cpp under the folder except tests/ and testing/.
# libs/<name>/testing/*.cpp, when present, becomes <name>_testing: support code for tests that ships in no
# program. libs/<name>/tests/*.cpp becomes the GoogleTest executable <name>_tests, registered with ctest.
function(quon_library name)
  cmake_parse_arguments(Q "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(tests|testing)/")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/libs)
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/libs)
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  endif()

  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  if(support)
    add_library(${name}_testing STATIC ${support})
    target_link_libraries(${name}_testing PUBLIC ${name} ${Q_TEST_DEPS})
  endif()

  if(QUON_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${Q_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      if(TARGET ${name}_testing)
        target_link_libraries(${name}_tests PRIVATE ${name}_testing)
      endif()
      target_compile_definitions(${name}_tests PRIVATE QUON_FIXTURES="${dir}/tests/fixtures")
      # Test code is heavy to compile (GoogleTest macros, coroutines) and light to run: the code under test
      # keeps the build's optimisation, the test sources are compiled without it.
      if(QUON_SANITIZE)
        target_compile_options(${name}_tests PRIVATE -O0)
      endif()
      target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
