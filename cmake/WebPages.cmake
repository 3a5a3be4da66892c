# Builds the pages workspace (assets/: React and TypeScript, built by Vite from the committed
# package-lock.json) and compiles its output into the program.
#
#   kestrova_web_pages(
#     SOURCE_DIR     <the workspace>
#     HEADER         <header declaring TYPE and both functions>
#     TYPE           <aggregate { std::string_view name; std::span<const uint8_t> data; }>
#     PAGES_FUNCTION <std::span<const TYPE> f(): the program's pages, test pages left out>
#     ALL_FUNCTION   <the same with the test pages>
#     PAGES_OUT <var> ALL_OUT <var>)
#
# Sets the two variables to generated C++ sources (cmake/EmbedFiles.cmake), each file named by
# its URL path ("/main.html"). Test pages are those the build puts under test/. The build step
# reruns when a file of the workspace changes (a new file is seen at the next configure).
#
# Its dependencies come from assets/node_modules, which `npm ci` fills from the lock
# (scripts/bootstrap.sh does it before configuring; the build step does it when the folder is
# missing or older than the lock, and never otherwise, so builds need no network once it is
# there). Only programs that link the pages run the step: the fuzz build never does.
#
# Run with -P, this file is the build step itself.

function(_kestrova_npm_ci dir)
  # Several build trees may share one workspace: one installs while the others wait.
  file(LOCK "${dir}/.install.lock" GUARD FUNCTION TIMEOUT 600)
  set(stamp "${dir}/node_modules/.kestrova-lock")
  if(EXISTS "${stamp}")
    file(SHA256 "${stamp}" have)
    file(SHA256 "${dir}/package-lock.json" want)
    if(have STREQUAL want)
      return()
    endif()
  endif()
  find_program(NPM npm REQUIRED)
  message(STATUS "pages: npm ci in ${dir}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pages: npm ci failed (${rc}); it needs the npm registry once")
  endif()
  file(COPY_FILE "${dir}/package-lock.json" "${stamp}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED PAGES_SOURCE_DIR)
  # ---- Build step.
  cmake_minimum_required(VERSION 3.25)
  # Without PAGES_OUT only the dependencies are installed (scripts/bootstrap.sh).
  _kestrova_npm_ci("${PAGES_SOURCE_DIR}")
  if(NOT DEFINED PAGES_OUT)
    return()
  endif()
  find_program(NODE node REQUIRED)
  set(dist "${PAGES_BUILD_DIR}/dist")
  execute_process(
    COMMAND "${NODE}" node_modules/vite/bin/vite.js build --outDir "${dist}" --emptyOutDir
            --logLevel warn
    WORKING_DIRECTORY "${PAGES_SOURCE_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pages: the web build failed (${rc})")
  endif()
  # The embedding leaves out names beginning with "." or "_": a page must not lose a file so.
  file(GLOB_RECURSE built LIST_DIRECTORIES false RELATIVE "${dist}" "${dist}/*")
  foreach(f IN LISTS built)
    if(f MATCHES "(^|/)[._]")
      message(FATAL_ERROR "pages: the web build made ${f}, which would not be embedded")
    endif()
  endforeach()
  set(EMBED_DIR "${dist}")
  set(EMBED_PREFIX "")
  set(EMBED_HEADER "${PAGES_HEADER}")
  set(EMBED_TYPE "${PAGES_TYPE}")
  set(EMBED_FUNCTION "${PAGES_FUNCTION}")
  set(EMBED_OUT "${PAGES_OUT}")
  set(EMBED_EXCLUDE "^test/")
  include("${CMAKE_CURRENT_LIST_DIR}/EmbedFiles.cmake")
  set(EMBED_FUNCTION "${PAGES_ALL_FUNCTION}")
  set(EMBED_OUT "${PAGES_ALL_OUT}")
  set(EMBED_EXCLUDE "")
  include("${CMAKE_CURRENT_LIST_DIR}/EmbedFiles.cmake")
  file(TOUCH "${PAGES_BUILD_DIR}/stamp")
  return()
endif()

function(kestrova_web_pages)
  cmake_parse_arguments(P "" "SOURCE_DIR;HEADER;TYPE;PAGES_FUNCTION;ALL_FUNCTION;PAGES_OUT;ALL_OUT"
                        "" ${ARGN})
  foreach(arg SOURCE_DIR HEADER TYPE PAGES_FUNCTION ALL_FUNCTION PAGES_OUT ALL_OUT)
    if(NOT P_${arg})
      message(FATAL_ERROR "kestrova_web_pages: ${arg} is required")
    endif()
  endforeach()
  get_filename_component(src "${P_SOURCE_DIR}" ABSOLUTE)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${src}/src/*")
  file(GLOB html CONFIGURE_DEPENDS LIST_DIRECTORIES false "${src}/*.html" "${src}/test/*.html")
  list(APPEND inputs ${html})
  list(APPEND inputs "${src}/package.json" "${src}/package-lock.json" "${src}/vite.config.ts"
       "${src}/tsconfig.json")
  # The licence notices the build writes list the program's C++ libraries from here.
  list(APPEND inputs "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/third_party_libraries.txt")
  set(build "${CMAKE_CURRENT_BINARY_DIR}/pages")
  set(pages "${build}/pages.cpp")
  set(all "${build}/all_pages.cpp")
  add_custom_command(
    OUTPUT "${build}/stamp" "${pages}" "${all}"
    COMMAND "${CMAKE_COMMAND}" "-DPAGES_SOURCE_DIR=${src}" "-DPAGES_BUILD_DIR=${build}"
            "-DPAGES_HEADER=${P_HEADER}" "-DPAGES_TYPE=${P_TYPE}"
            "-DPAGES_FUNCTION=${P_PAGES_FUNCTION}" "-DPAGES_ALL_FUNCTION=${P_ALL_FUNCTION}"
            "-DPAGES_OUT=${pages}" "-DPAGES_ALL_OUT=${all}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${inputs} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
            "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFiles.cmake"
    COMMENT "Building the pages in ${src}"
    VERBATIM)
  # Generated data: kept out of unity batches, whose code need not recompile when a page changes.
  set_source_files_properties("${pages}" "${all}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(${P_PAGES_OUT} "${pages}" PARENT_SCOPE)
  set(${P_ALL_OUT} "${all}" PARENT_SCOPE)
endfunction()
