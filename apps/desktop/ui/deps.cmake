# Makes sure apps/desktop/ui/node_modules matches package-lock.json before the UI is built. A missing or stale
# folder is filled from npm's cache only (`npm ci --offline`): nothing is downloaded while building. When the
# cache lacks a package, the build stops and asks for scripts/setup, which installs them.
#   cmake -DUI_DIR=<apps/desktop/ui> -DNPM=<npm> -P deps.cmake
set(lock ${UI_DIR}/package-lock.json)
set(stamp ${UI_DIR}/node_modules/.quon-lock)
if(EXISTS ${stamp})
  file(SHA256 ${lock} want)
  file(SHA256 ${stamp} have)
  if(want STREQUAL have)
    return()
  endif()
endif()
message(STATUS "web UI: node_modules missing or stale, installing from npm's cache")
execute_process(COMMAND ${NPM} ci --offline --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web UI: its npm packages are not installed: run scripts/setup")
endif()
file(COPY_FILE ${lock} ${stamp})
