# quon_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#              [SERVERS xvfb|xorg|xorg-solo|pulse|mutter|avahi|a+b...])
#
# Declares the static library of libs/<name>: every .cpp under the folder except tests/, testing/, ui/ (a web UI
# with its own build) and a program's entry point main.cpp at the folder's top (the folder's CMakeLists.txt builds
# the program from it).
# libs/<name>/testing/*.cpp, when present, becomes <name>_testing: support code for tests that ships in no
# program. The .cpp files of every tests/ folder under libs/<name> (libs/<name>/tests, libs/<name>/x11/tests)
# become the GoogleTest executable <name>_tests, registered with ctest.
#
# SERVERS names the servers some of the tests run against: private ones, and "avahi" the machine's mDNS daemon
# (scripts/test-server tells what each is).
# A test whose GoogleTest suite name begins with the server's name in capitals, each part of a name with a dash
# capitalised ("Xvfb", "Xorg", "XorgSolo", "Pulse", "Mutter", "Avahi": XvfbCapture.Colour, XorgDisplays.Hotplug,
# XorgSoloVirtualDisplays.Three, MutterCapture.Still) requires the CTest fixture of that server and holds its
# RESOURCE_LOCK, so such tests never overlap on one server; a suite named after a longer server name is that
# server's alone. An entry naming two servers ("xorg+pulse") does
# the same for suites named after both ("XorgPulse..."), with both fixtures and both locks. CTest runs the
# fixture's start and stop tests around them, even for `ctest -R XvfbCapture.Colour` alone. The tests find the
# servers with libs/quon_os/testing/servers.hpp (QUON_TEST_SERVERS names <build>/test-servers). Other tests need none.
function(quon_test_server kind)
  get_property(done GLOBAL PROPERTY QUON_TEST_SERVER_${kind})
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY QUON_TEST_SERVER_${kind} TRUE)
  set(dir ${CMAKE_BINARY_DIR}/test-servers/${kind})
  add_test(NAME quon_server_${kind}_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-server start ${kind} ${dir})
  add_test(NAME quon_server_${kind}_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-server stop ${kind} ${dir})
  set_tests_properties(quon_server_${kind}_start PROPERTIES FIXTURES_SETUP ${kind} TIMEOUT 60)
  set_tests_properties(quon_server_${kind}_stop PROPERTIES FIXTURES_CLEANUP ${kind} TIMEOUT 60)
endfunction()

# quon_x11_includes(<var>): the names, as an #include spells them, of our headers (under libs/ and apps/desktop/)
# that bring in X11's own headers and their macros, directly or through other headers of ours: X11/..., GDK's X11
# half, GLX, or EGL without EGL_NO_X11.
function(quon_x11_includes var)
  get_property(known GLOBAL PROPERTY QUON_X11_INCLUDES SET)
  if(known)
    get_property(found GLOBAL PROPERTY QUON_X11_INCLUDES)
    set(${var} ${found} PARENT_SCOPE)
    return()
  endif()
  set(roots ${CMAKE_SOURCE_DIR}/libs ${CMAKE_SOURCE_DIR}/apps/desktop)
  set(names "")
  foreach(root ${roots})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${root}/*.hpp)
    foreach(header ${headers})
      file(RELATIVE_PATH included ${root} ${header})
      file(STRINGS ${header} lines REGEX "^#(include|define EGL_NO_X11)")
      set(reaches OFF)
      set(own "")
      foreach(line ${lines})
        if(line MATCHES "^#include <(X11/|gdk/gdkx|GL/glx)" OR
           (line MATCHES "^#include <EGL/" AND NOT "#define EGL_NO_X11" IN_LIST lines))
          set(reaches ON)
        elseif(line MATCHES "^#include \"([^\"]+)\"")
          list(APPEND own ${CMAKE_MATCH_1})
        endif()
      endforeach()
      list(APPEND names ${included})
      set(own_${included} ${own})
      set(reaches_${included} ${reaches})
    endforeach()
  endforeach()
  # Spread "reaches X11" to the headers that include such a header until nothing changes.
  set(changed ON)
  while(changed)
    set(changed OFF)
    foreach(included ${names})
      if(NOT reaches_${included})
        foreach(other ${own_${included}})
          if(reaches_${other})
            set(reaches_${included} ON)
            set(changed ON)
            break()
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
  set(found "")
  foreach(included ${names})
    if(reaches_${included})
      list(APPEND found ${included})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QUON_X11_INCLUDES ${found})
  set(${var} ${found} PARENT_SCOPE)
endfunction()

function(quon_library name)
  cmake_parse_arguments(Q "" "" "DEPS;TEST_DEPS;SERVERS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(tests|testing|ui)/")
  list(REMOVE_ITEM srcs ${dir}/main.cpp)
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
    # Tests sit beside the code they check: every tests/ folder of the library's tree (libs/quon_os/x11/tests).
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER tests INCLUDE REGEX "/tests/")
    list(FILTER tests EXCLUDE REGEX "/(testing|ui)/")
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${Q_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      if(TARGET ${name}_testing)
        target_link_libraries(${name}_tests PRIVATE ${name}_testing)
      endif()
      target_compile_definitions(${name}_tests PRIVATE QUON_FIXTURES="${dir}/tests/fixtures")
      # Test code is heavy to compile (GoogleTest macros, coroutines) and light to run: the code under test
      # keeps the build's optimisation, the test sources are compiled without it, and so without the optimised
      # tree's fortified libc calls, which need optimisation (glibc warns without it).
      target_compile_options(${name}_tests PRIVATE -O0)
      if(NOT QUON_SANITIZE)
        target_compile_options(${name}_tests PRIVATE -U_FORTIFY_SOURCE)
      endif()
      # CTest starts the program once per test. Linked at a fixed address, it starts without the loader first
      # relocating every pointer in its data: for the application's tests that was seconds a start under the
      # sanitizers.
      target_link_options(${name}_tests PRIVATE -no-pie)
      # Four test sources (QUON_TEST_UNITY_BATCH) are compiled as one (a unity build): they share their headers'
      # templates (GoogleTest, Asio's coroutines), which halves the tests' compile time. Helpers in a test's
      # anonymous namespace must therefore be named apart from those of the other tests of its library. A source
      # that reaches the X11 headers, whose macros (None, Status, Bool...) break other sources' names, is compiled
      # alone.
      set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUON_TEST_UNITY_BATCH})
      quon_x11_includes(x11_includes)
      foreach(test ${tests})
        file(STRINGS ${test} includes REGEX "^#include ")
        foreach(line ${includes})
          string(REGEX REPLACE "^#include [<\"]([^>\"]+)[>\"].*" "\\1" included "${line}")
          if(included IN_LIST x11_includes OR included MATCHES "^(X11/|gdk/gdkx|GL/glx|EGL/)")
            set_source_files_properties(${test} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
            break()
          endif()
        endforeach()
      endforeach()
      target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
      # An entry "a+b" gives suites named after both servers ("XorgPulse") both fixtures and both locks; the
      # suites of "a" alone leave those out.
      set(plain_filter "")
      set(all_suites "")
      foreach(entry ${Q_SERVERS})
        if(NOT entry MATCHES "^(xvfb|xorg|xorg-solo|pulse|mutter|avahi)(\\+(xvfb|xorg|xorg-solo|pulse|mutter|avahi))?$")
          message(FATAL_ERROR "quon_library(${name}): unknown server ${entry}")
        endif()
        string(REPLACE "+" ";" kinds ${entry})
        set(suite "")
        foreach(kind ${kinds})
          quon_test_server(${kind})
          string(REPLACE "-" ";" parts ${kind})
          foreach(part ${parts})
            string(SUBSTRING ${part} 0 1 head)
            string(SUBSTRING ${part} 1 -1 tail)
            string(TOUPPER ${head} head)
            string(APPEND suite "${head}${tail}")
          endforeach()
        endforeach()
        set(suites_${entry} "${suite}")
        list(APPEND all_suites ${suite})
      endforeach()
      foreach(entry ${Q_SERVERS})
        string(REPLACE "+" ";" kinds ${entry})
        set(suite ${suites_${entry}})
        set(filter "${suite}*")
        list(LENGTH kinds n)
        if(n EQUAL 1)
          list(APPEND plain_filter "${suite}*")
          set(longer "")
          foreach(other ${all_suites})
            string(FIND ${other} ${suite} at)
            if(at EQUAL 0 AND NOT other STREQUAL suite)
              list(APPEND longer "${other}*")
            endif()
          endforeach()
          if(longer)
            list(JOIN longer ":" longer)
            set(filter "${filter}-${longer}")
          endif()
          gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
                               PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED ${kinds} RESOURCE_LOCK ${kinds}
                                          ENVIRONMENT QUON_TEST_SERVERS=${CMAKE_BINARY_DIR}/test-servers)
        else()
          # gtest_discover_tests flattens list values of PROPERTIES: the two fixtures and locks are set by a
          # script of ours that CTest runs after the discovery.
          set(listed ${name}_tests_${suite})
          gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
                               TEST_LIST ${listed} PROPERTIES TIMEOUT 300
                               ENVIRONMENT QUON_TEST_SERVERS=${CMAKE_BINARY_DIR}/test-servers)
          set(script ${CMAKE_CURRENT_BINARY_DIR}/${listed}_servers.cmake)
          file(WRITE ${script}
               "foreach(t IN LISTS ${listed})\n"
               "  set_tests_properties(\"\${t}\" PROPERTIES\n"
               "                      FIXTURES_REQUIRED \"${kinds}\" RESOURCE_LOCK \"${kinds}\")\n"
               "endforeach()\n")
          set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
        endif()
      endforeach()
      if(plain_filter)
        list(JOIN plain_filter ":" plain_filter)
        gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${plain_filter}"
                             PROPERTIES TIMEOUT 300)
      else()
        gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             PROPERTIES TIMEOUT 300)
      endif()
    endif()
  endif()
endfunction()
