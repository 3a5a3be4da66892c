# Common compile settings and the one way every package is declared.

add_library(kestrova_options INTERFACE)
target_compile_options(kestrova_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(KESTROVA_WERROR)
  target_compile_options(kestrova_options INTERFACE -Werror)
endif()
if(KESTROVA_SANITIZE)
  target_compile_options(kestrova_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # Position-dependent programs: a position-independent one has the loader write the address
  # of every check's static data (most of its 80 MB of writable data) before main, about half
  # a second of page faults in each of the thousands of test processes. Nothing built this way
  # is shipped.
  target_link_options(kestrova_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()
if(KESTROVA_TSAN)
  if(KESTROVA_SANITIZE)
    message(FATAL_ERROR "KESTROVA_TSAN and KESTROVA_SANITIZE cannot be combined")
  endif()
  target_compile_options(kestrova_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kestrova_options INTERFACE -fsanitize=thread)
endif()
target_include_directories(kestrova_options INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
# About 150 sanitizer-instrumented programs are linked per build; the default linker spends
# seconds on each where mold needs a fraction, and links are what is left once the compiles of
# a small machine are done. Any linker works: this only picks the fast one when it is there.
find_program(KESTROVA_MOLD mold)
option(KESTROVA_USE_MOLD "Link with mold when it is installed" ON)
if(KESTROVA_USE_MOLD AND KESTROVA_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# kestrova_unity(<targets...>)
#
# Compiles the targets' sources in batches of KESTROVA_UNITY_BATCH_SIZE files, each batch one
# translation unit (CMake's unity build), when KESTROVA_UNITY is on. Under the sanitizers most
# of a file's compile time goes to the code of the headers it includes, which a batch generates
# once. Files of one target must therefore not define file-local names (anonymous namespace,
# static) that another file of the target defines too, nor leave macros, pragmas or
# using-directives behind; a file that cannot share a translation unit is marked
# SKIP_UNITY_BUILD_INCLUSION with the reason beside it.
function(kestrova_unity)
  if(KESTROVA_UNITY)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${KESTROVA_UNITY_BATCH_SIZE})
    # GCC warns of a class with external linkage holding a type of the anonymous namespace
    # unless the class is in the main file, taking every file of a batch for a header; a .cpp's
    # own state struct that holds its file-local helpers is the common case here.
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endforeach()
  endif()
endfunction()

# Services that desktop tests need (x11: an Xvfb display; dbus: a session bus; pulse: a
# PulseAudio server with one null sink), each started once per test run by a CTest setup test
# and stopped by PID by a cleanup test (scripts/fixtures.sh). A test program that requires them
# loads what they wrote (testing/test_main.cpp).
set(KESTROVA_FIXTURE_DIR ${PROJECT_BINARY_DIR}/fixtures)
foreach(fixture x11 dbus pulse)
  add_test(NAME fixture.${fixture}.start
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/fixtures.sh start ${fixture} ${KESTROVA_FIXTURE_DIR})
  add_test(NAME fixture.${fixture}.stop
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/fixtures.sh stop ${fixture} ${KESTROVA_FIXTURE_DIR})
  set_tests_properties(fixture.${fixture}.start PROPERTIES FIXTURES_SETUP ${fixture} LABELS fixture)
  set_tests_properties(fixture.${fixture}.stop PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS fixture)
endforeach()

# kestrova_package([DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_ENV <k=v...>]
#                  [SOURCES <extra sources...>] [FIXTURES <x11|dbus|pulse...>])
#
# Declares the package of the current folder. Its names follow from the folder's path under
# src/ with "/" turned into "_" (src/agent/capture -> agent_capture), so two packages never
# collide however their last folders are named:
#  - the static library kestrova_<path> from every *.cpp of the folder that is not a
#    *_test.cpp or a program's main.cpp (an INTERFACE library when there is none);
#  - when *_test.cpp files exist, the test program <path>_test, whose tests carry the CTest
#    label <path> (ctest -L '^agent_capture$').
# Both are unity builds when KESTROVA_UNITY is on (kestrova_unity above).
# Subfolders are separate packages with their own CMakeLists.txt. FIXTURES names the services
# the tests need. After the call, KESTROVA_PACKAGE_LIB and KESTROVA_PACKAGE_TEST name the
# targets for the caller's additions.
function(kestrova_package)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;TEST_ENV;SOURCES;FIXTURES" ${ARGN})
  if(PKG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrova_package: unexpected arguments ${PKG_UNPARSED_ARGUMENTS}")
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${PKG_SOURCES})
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "/main(_[a-z_]+)?\\.cpp$")
      # A program's entry (and main_*.cpp beside it); the folder's CMakeLists.txt builds the
      # executable from them.
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(lib kestrova_${name})
  if(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_link_libraries(${lib} PUBLIC kestrova_options ${PKG_DEPS})
    kestrova_unity(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE kestrova_options ${PKG_DEPS})
  endif()
  set(KESTROVA_PACKAGE_LIB ${lib} PARENT_SCOPE)
  set(KESTROVA_PACKAGE_TEST "" PARENT_SCOPE)
  if(test_sources AND NOT KESTROVA_FUZZ)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${lib} kestrova_testing_main ${PKG_TEST_DEPS})
    kestrova_unity(${name}_test)
    gtest_discover_tests(${name}_test
      PROPERTIES LABELS ${name} DISCOVERY_TIMEOUT 60)
    # List-valued properties do not survive gtest_discover_tests' own property passing, so
    # they are set by a file that CTest reads after the discovered tests.
    set(test_env ${PKG_TEST_ENV})
    set(fixtures_required "")
    if(PKG_FIXTURES)
      list(JOIN PKG_FIXTURES "," fixture_names)
      list(APPEND test_env KESTROVA_FIXTURE_DIR=${KESTROVA_FIXTURE_DIR}
           KESTROVA_FIXTURES=${fixture_names})
      set(fixtures_required "${PKG_FIXTURES}")
    endif()
    if(test_env OR fixtures_required)
      set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_properties.cmake)
      file(WRITE ${props_file}
        "foreach(t IN LISTS ${name}_test_TESTS)\n"
        "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${test_env}\"\n"
        "                       FIXTURES_REQUIRED \"${fixtures_required}\")\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
    endif()
    set(KESTROVA_PACKAGE_TEST ${name}_test PARENT_SCOPE)
  endif()
endfunction()

# The tests of a test target whose names match a regex never run at the same time as other
# tests holding the same resource (a well-known name on the shared test bus, say).
function(kestrova_resource_lock target regex resource)
  if(NOT TARGET ${target})
    return()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_lock_${resource}.cmake)
  file(WRITE ${file}
    "foreach(t IN LISTS ${target}_TESTS)\n"
    "  if(t MATCHES \"${regex}\")\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES RESOURCE_LOCK ${resource})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# kestrova_tsan_unsafe(<label> <test names...>)
#
# Adds the CTest label tsan_unsafe, which the tsan preset leaves out, to the named tests of the
# package labelled <label> in the current folder. The tests are discovered at build time, so
# the labels are applied when CTest reads them. Say beside the call why TSan cannot run them.
function(kestrova_tsan_unsafe label)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/tsan_unsafe.cmake)
  set(body "")
  foreach(test IN LISTS ARGN)
    string(APPEND body "set_tests_properties(\"${test}\" PROPERTIES LABELS \"${label};tsan_unsafe\")\n")
  endforeach()
  file(WRITE ${file} "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
