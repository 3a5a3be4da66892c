# Common compile settings and the one way every package is declared.

add_library(kestrova_options INTERFACE)
target_compile_options(kestrova_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(KESTROVA_WERROR)
  target_compile_options(kestrova_options INTERFACE -Werror)
endif()
if(KESTROVA_SANITIZE)
  # A test program's own files leave out UndefinedBehaviorSanitizer (kestrova_test_code below).
  target_compile_options(kestrova_options INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:KESTROVA_TEST_CODE>>,-fsanitize=address,-fsanitize=address$<COMMA>undefined>
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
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
  # mold hands its work to a forked child and returns early; the child's CPU time is then
  # counted nowhere (not by the build's own timing in CI), so it links in its own process.
  add_link_options(-fuse-ld=mold -Wl,--no-fork)
endif()

# kestrova_test_code(<targets...>)
#
# The test programs' own files (*_test.cpp) are compiled without optimisation and, in the
# sanitizer build, under AddressSanitizer alone: they were two thirds of that build's compile
# time, UndefinedBehaviorSanitizer took a third of it, and every overflow it found here was in
# library code, which keeps it (as do the test support libraries). The code a test calls is
# compiled with its own library's options; the test's own memory errors are still caught.
function(kestrova_test_code)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -O0)
    set_target_properties(${target} PROPERTIES KESTROVA_TEST_CODE ON)
  endforeach()
endfunction()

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
    kestrova_test_code(${name}_test)
    set(test_env ${PKG_TEST_ENV})
    if(PKG_FIXTURES)
      list(JOIN PKG_FIXTURES "," fixture_names)
      list(APPEND test_env KESTROVA_FIXTURE_DIR=${KESTROVA_FIXTURE_DIR}
           KESTROVA_FIXTURES=${fixture_names})
    endif()
    kestrova_gtest(${name}_test LABELS ${name} ENV ${test_env} FIXTURES ${PKG_FIXTURES})
    set(KESTROVA_PACKAGE_TEST ${name}_test PARENT_SCOPE)
  endif()
endfunction()

# Test programs' tests, run in groups (scripts/gtest_groups.py, scripts/run_gtests.py): a
# sanitizer test program spends a large part of a second starting and ending, more than most
# of its tests take, so the tests of a program that are alike share a process, and only a test
# that needs one gets a process of its own. A failing test is still named with its own output,
# a crash or a hang ends only its own test, and the rest run in a new process.
#
# kestrova_gtest(<target> LABELS <labels...> [ENV <k=v...>] [FIXTURES <names...>]
#                [LOCK <resource>] [TIMEOUT <seconds a test>] [RUN_SERIAL] [TSAN_UNSAFE])
#
# Registers the program's tests with CTest, one CTest test per group, labelled <labels>. The
# list of tests is read from the program after each link. TSAN_UNSAFE labels every group
# tsan_unsafe; kestrova_gtest_rule below sets what some of the tests need beyond that.
find_program(KESTROVA_PYTHON python3 HINTS /usr/bin REQUIRED)
# A group pays one start-up; at most 50 tests a group still leaves enough groups to fill the
# cores while the slowest programs' tests (several seconds each) run one after another.
set(KESTROVA_GTEST_GROUP_SIZE 50 CACHE STRING "Most tests one CTest test runs")
function(kestrova_gtest target)
  cmake_parse_arguments(G "RUN_SERIAL;TSAN_UNSAFE" "TIMEOUT;LOCK" "LABELS;ENV;FIXTURES" ${ARGN})
  if(G_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrova_gtest: unexpected arguments ${G_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 300)
  endif()
  if(KESTROVA_TSAN AND G_TSAN_UNSAFE)
    # ThreadSanitizer runs none of its tests, so that build does not make the program.
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set_target_properties(${target} PROPERTIES
    KESTROVA_GTEST_LABELS "${G_LABELS}" KESTROVA_GTEST_ENV "${G_ENV}"
    KESTROVA_GTEST_FIXTURES "${G_FIXTURES}" KESTROVA_GTEST_LOCK "${G_LOCK}"
    KESTROVA_GTEST_TIMEOUT ${G_TIMEOUT} KESTROVA_GTEST_RUN_SERIAL ${G_RUN_SERIAL}
    KESTROVA_GTEST_TSAN_UNSAFE ${G_TSAN_UNSAFE} KESTROVA_GTEST_DIR ${dir})
  set(spec ${dir}/${target}_gtest.json)
  set(out ${dir}/${target}_gtest_groups.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KESTROVA_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/gtest_groups.py ${spec}
    BYPRODUCTS ${out} VERBATIM)
  # CTest reads the groups; a program built or declared anew since they were written is listed
  # again first. A program not built yet shows as a failing test of that name.
  set(include_file ${dir}/${target}_gtest_include.cmake)
  string(CONCAT include_code
    "set(exe [==[$<TARGET_FILE:${target}>]==])\n"
    "if(EXISTS \"\${exe}\" AND (NOT EXISTS [==[${out}]==] OR [==[${spec}]==] IS_NEWER_THAN [==[${out}]==]\n"
    "   OR \"\${exe}\" IS_NEWER_THAN [==[${out}]==]))\n"
    "  execute_process(COMMAND [==[${KESTROVA_PYTHON}]==] [==[${PROJECT_SOURCE_DIR}/scripts/gtest_groups.py]==]\n"
    "                  [==[${spec}]==])\n"
    "endif()\n"
    "if(EXISTS \"\${exe}\" AND EXISTS [==[${out}]==])\n"
    "  include([==[${out}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${include_code}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  # The spec is written once every folder has had its say about single tests.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _kestrova_gtest_spec [[${target}]])")
endfunction()

function(_kestrova_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(_kestrova_json_list out)
  set(items "")
  foreach(v IN LISTS ARGN)
    _kestrova_json_string(v "${v}")
    list(APPEND items "${v}")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(_kestrova_gtest_spec target)
  foreach(p LABELS ENV FIXTURES LOCK TIMEOUT RUN_SERIAL TSAN_UNSAFE DIR RULES)
    get_target_property(v_${p} ${target} KESTROVA_GTEST_${p})
    if(v_${p} MATCHES "-NOTFOUND$")
      set(v_${p} "")
    endif()
  endforeach()
  # The whole program's settings are its first rule, matching every test.
  set(flags "")
  foreach(p RUN_SERIAL TSAN_UNSAFE)
    if(v_${p})
      list(APPEND flags ${p})
    endif()
  endforeach()
  _kestrova_gtest_rule_json(base ENV ${v_ENV} FIXTURES ${v_FIXTURES} LOCK ${v_LOCK}
                            TIMEOUT ${v_TIMEOUT} ${flags})
  set(rules ${base} ${v_RULES})
  list(JOIN rules ",\n    " rules)
  _kestrova_json_list(labels ${v_LABELS})
  file(GENERATE OUTPUT ${v_DIR}/${target}_gtest.json CONTENT "{
  \"target\": \"${target}\",
  \"exe\": \"$<TARGET_FILE:${target}>\",
  \"workdir\": \"${v_DIR}\",
  \"out\": \"${v_DIR}/${target}_gtest_groups.cmake\",
  \"python\": \"${KESTROVA_PYTHON}\",
  \"runner\": \"${PROJECT_SOURCE_DIR}/scripts/run_gtests.py\",
  \"labels\": ${labels},
  \"group_size\": ${KESTROVA_GTEST_GROUP_SIZE},
  \"rules\": [
    ${rules}
  ]
}
")
endfunction()

# One rule as JSON: which tests (REGEX or TESTS) and what they get.
function(_kestrova_gtest_rule_json out)
  cmake_parse_arguments(R "RUN_SERIAL;TSAN_UNSAFE;OWN_PROCESS" "REGEX;TIMEOUT;LOCK"
                        "TESTS;ENV;FIXTURES" ${ARGN})
  if(R_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrova test rule: unexpected arguments ${R_UNPARSED_ARGUMENTS}")
  endif()
  set(fields "")
  if(DEFINED R_REGEX)
    _kestrova_json_string(v "${R_REGEX}")
    list(APPEND fields "\"regex\": ${v}")
  endif()
  if(R_TESTS)
    _kestrova_json_list(v ${R_TESTS})
    list(APPEND fields "\"tests\": ${v}")
  endif()
  foreach(p ENV FIXTURES)
    if(R_${p})
      string(TOLOWER ${p} key)
      _kestrova_json_list(v ${R_${p}})
      list(APPEND fields "\"${key}\": ${v}")
    endif()
  endforeach()
  if(R_LOCK)
    _kestrova_json_list(v ${R_LOCK})
    list(APPEND fields "\"locks\": ${v}")
  endif()
  if(R_TIMEOUT)
    list(APPEND fields "\"timeout\": ${R_TIMEOUT}")
  endif()
  foreach(p RUN_SERIAL TSAN_UNSAFE OWN_PROCESS)
    if(R_${p})
      string(TOLOWER ${p} key)
      list(APPEND fields "\"${key}\": true")
    endif()
  endforeach()
  list(JOIN fields ", " fields)
  set(${out} "{${fields}}" PARENT_SCOPE)
endfunction()

# kestrova_gtest_rule(<target> (REGEX <regex> | TESTS <names...>) [ENV <k=v...>]
#                     [FIXTURES <names...>] [LOCK <resource>] [TIMEOUT <seconds>] [RUN_SERIAL]
#                     [TSAN_UNSAFE] [OWN_PROCESS])
#
# What some tests of a test program need beyond the program's own settings: more environment
# (a later rule's value of a variable wins), fixtures, a resource lock, a time-out, running
# alone (RUN_SERIAL), staying out of the ThreadSanitizer run (TSAN_UNSAFE), a process of their
# own (OWN_PROCESS). A rule that names no test of the program fails its listing, so a renamed
# test cannot drop out of its rule unseen. Say beside each rule why its tests need it.
function(kestrova_gtest_rule target)
  if(NOT TARGET ${target})
    return()
  endif()
  _kestrova_gtest_rule_json(rule ${ARGN})
  set_property(TARGET ${target} APPEND PROPERTY KESTROVA_GTEST_RULES "${rule}")
endfunction()

# The tests of a test target whose names match a regex never run at the same time as other
# tests holding the same resource (a well-known name on the shared test bus, say).
function(kestrova_resource_lock target regex resource)
  kestrova_gtest_rule(${target} REGEX "${regex}" LOCK ${resource})
endfunction()

# kestrova_tsan_unsafe(<target> <test names...>)
#
# Labels the named tests of the test program tsan_unsafe, which the tsan preset leaves out. Say
# beside the call why TSan cannot run them.
function(kestrova_tsan_unsafe target)
  kestrova_gtest_rule(${target} TESTS ${ARGN} TSAN_UNSAFE)
endfunction()
