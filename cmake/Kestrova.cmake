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

# kestrova_package(<name> [DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_ENV <k=v...>])
#
# Declares the static library kestrova_<name> from every *.cpp in the current folder
# that is not a *_test.cpp, and, when *_test.cpp files exist, the test program
# <name>_test whose tests carry the CTest label <name>. Subfolders are separate
# packages with their own CMakeLists.txt.
function(kestrova_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;TEST_ENV;SOURCES" ${ARGN})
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
  if(test_sources AND NOT KESTROVA_FUZZ)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${lib} kestrova_testing ${PKG_TEST_DEPS})
    gtest_discover_tests(${name}_test
      PROPERTIES LABELS ${name} ENVIRONMENT "${PKG_TEST_ENV}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
