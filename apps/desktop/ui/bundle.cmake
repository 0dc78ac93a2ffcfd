# Builds one bundle of the web UI (`npm run <script>`) into <out>. With a cache folder, a bundle is built once per
# content of its inputs: the first build tree to need it stores a copy under <cache>/<script>/<hash>, and another
# tree (scripts/test builds two) copies it from there instead of running the type check and Vite again.
#   cmake -DUI_DIR=<apps/desktop/ui> -DNPM=<npm> -DSCRIPT=<build|build:demo> -DOUT=<dist> -DINPUTS=<list file>
#         [-DCACHE=<folder>] -P bundle.cmake
# <list file> names the bundle's inputs, one absolute path a line; their paths relative to UI_DIR and their
# contents make the hash, so an edit, a new or a removed source never finds an old bundle.
include(${CMAKE_CURRENT_LIST_DIR}/deps.cmake)

if(CACHE)
  file(STRINGS ${INPUTS} inputs)
  list(SORT inputs)
  set(all "${SCRIPT}\n")
  foreach(input ${inputs})
    file(RELATIVE_PATH name ${UI_DIR} ${input})
    file(SHA256 ${input} sum)
    string(APPEND all "${name} ${sum}\n")
  endforeach()
  string(SHA256 hash "${all}")
  string(REPLACE ":" "-" key "${SCRIPT}")
  set(entry ${CACHE}/${key}/${hash})
  if(EXISTS ${entry}/.complete)
    file(REMOVE_RECURSE ${OUT})
    file(COPY ${entry}/ DESTINATION ${OUT} PATTERN .complete EXCLUDE)
    message(STATUS "web UI: ${SCRIPT} taken from ${entry}")
    return()
  endif()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env QUON_UI_OUT=${OUT} ${NPM} run --silent ${SCRIPT}
                WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web UI: npm run ${SCRIPT} failed")
endif()

if(CACHE)
  # Stored under a name of its own, then renamed: a tree reading the cache sees a whole entry or none. Older
  # entries of the same bundle go.
  string(RANDOM LENGTH 8 tag)
  set(partial ${CACHE}/.partial-${key}-${tag})
  file(COPY ${OUT}/ DESTINATION ${partial})
  file(TOUCH ${partial}/.complete)
  file(MAKE_DIRECTORY ${CACHE}/${key})
  file(GLOB older LIST_DIRECTORIES true ${CACHE}/${key}/*)
  file(RENAME ${partial} ${entry} RESULT renamed)
  if(NOT renamed STREQUAL "0")
    file(REMOVE_RECURSE ${partial})  # another build stored the same bundle meanwhile
  endif()
  list(REMOVE_ITEM older ${entry})
  if(older)
    file(REMOVE_RECURSE ${older})
  endif()
endif()
