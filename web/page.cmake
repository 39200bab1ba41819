# The browser page built beside the programs: emscripten builds it in a build
# directory of its own (web-page/, whose page/ is the page), for the page's
# tests and for `cmake --install` and the Debian package, which put it under
# share/rleconv/web. Where emscripten is not found the programs are built,
# installed and packaged without it.
find_program(RLECONV_EMCMAKE emcmake)
set(have_emscripten OFF)
if(RLECONV_EMCMAKE)
  set(have_emscripten ON)
endif()
option(RLECONV_WEB_PAGE "Build the browser page with emscripten beside the programs, and install and package it"
       ${have_emscripten})
if(NOT RLECONV_WEB_PAGE)
  if(RLECONV_EMCMAKE)
    message(STATUS "The browser page is not built, installed or packaged: RLECONV_WEB_PAGE is off")
  else()
    message(STATUS "The browser page is not built, installed or packaged: emscripten's emcmake was not found")
  endif()
  return()
endif()
if(NOT RLECONV_EMCMAKE)
  message(FATAL_ERROR
    "The browser page needs emscripten, which CMake did not find. Install it (Debian: apt-get install "
    "emscripten), or configure with -DRLECONV_WEB_PAGE=OFF.")
endif()
message(STATUS "The browser page is built with ${RLECONV_EMCMAKE}, installed and packaged")

set(RLECONV_PAGE_BUILD ${CMAKE_BINARY_DIR}/web-page)
# emcc runs on a Python and a node of the system's: the acorn module it
# needs is Debian's, under /usr/share/nodejs.
set(emscripten_env NODE_PATH=/usr/share/nodejs EMSDK_PYTHON=/usr/bin/python3)
add_custom_command(OUTPUT ${RLECONV_PAGE_BUILD}/CMakeCache.txt
  COMMAND ${CMAKE_COMMAND} -E env ${emscripten_env}
    ${RLECONV_EMCMAKE} ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${RLECONV_PAGE_BUILD} -G ${CMAKE_GENERATOR}
    -DRLECONV_WEB=ON -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
  COMMENT "Configuring the browser page with emscripten")
add_custom_target(web_page ALL
  COMMAND ${CMAKE_COMMAND} -E env ${emscripten_env} ${CMAKE_COMMAND} --build ${RLECONV_PAGE_BUILD}
  DEPENDS ${RLECONV_PAGE_BUILD}/CMakeCache.txt
  COMMENT "Building the browser page with emscripten")
