# Common compile settings and the one way every package is declared.

add_library(kestrova_options INTERFACE)
target_compile_options(kestrova_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(KESTROVA_WERROR)
  target_compile_options(kestrova_options INTERFACE -Werror)
endif()
if(KESTROVA_SANITIZE)
  target_compile_options(kestrova_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kestrova_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(kestrova_options INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})

# kestrova_package([DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_ENV <k=v...>]
#                  [SOURCES <extra sources...>])
#
# Declares the package of the current folder. Its names follow from the folder's path under
# src/ with "/" turned into "_" (src/agent/capture -> agent_capture), so two packages never
# collide however their last folders are named:
#  - the static library kestrova_<path> from every *.cpp of the folder that is not a
#    *_test.cpp (an INTERFACE library when there is none);
#  - when *_test.cpp files exist, the test program <path>_test, whose tests carry the CTest
#    label <path> (ctest -L '^agent_capture$').
# Subfolders are separate packages with their own CMakeLists.txt. A leading short name (the
# older form, kestrova_package(capture DEPS ...)) is accepted and ignored. After the call,
# KESTROVA_PACKAGE_LIB and KESTROVA_PACKAGE_TEST name the targets for the caller's additions.
function(kestrova_package)
  set(args ${ARGN})
  if(args)
    list(GET args 0 first)
    if(NOT first MATCHES "^(DEPS|TEST_DEPS|TEST_ENV|SOURCES)$")
      list(REMOVE_AT args 0)
    endif()
  endif()
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;TEST_ENV;SOURCES" ${args})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${PKG_SOURCES})
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(lib kestrova_${name})
  if(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_link_libraries(${lib} PUBLIC kestrova_options ${PKG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE kestrova_options ${PKG_DEPS})
  endif()
  set(KESTROVA_PACKAGE_LIB ${lib} PARENT_SCOPE)
  set(KESTROVA_PACKAGE_TEST "" PARENT_SCOPE)
  if(test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${lib} kestrova_testing ${PKG_TEST_DEPS})
    gtest_discover_tests(${name}_test
      PROPERTIES LABELS ${name} ENVIRONMENT "${PKG_TEST_ENV}"
      DISCOVERY_TIMEOUT 60)
    set(KESTROVA_PACKAGE_TEST ${name}_test PARENT_SCOPE)
  endif()
endfunction()
