# Refuses a discarded call result in library code that could be an Error or a Result dropped out
# of sight:
#   cmake -DROOT=<source folder> -P scripts/check_drops.cmake
# Error and Result are [[nodiscard]], and the compiler lets three spellings silence that: a cast to
# void ("(void)call()", "static_cast<void>(call())") and "std::ignore = call()". A text check
# cannot tell an Error from a bool, so under src/ (tests and test support excepted) every such
# discard of anything but a bare name is refused unless it says what it drops: the marker
# "not an error:" in a comment on its line or on a comment line just above, followed by why,
#
#   (void)wake_.TrySend(0);  // not an error: a token already there wakes the loop as well
#
# An Error or Result dropped on purpose goes through base::IgnoreError(call, "why") instead, which
# the compiler checks is one. "(void)name;" (an unused parameter or variable) needs no marker.
# Prints one line per refused discard and fails when there is any. With -DEXPECT_REPORT=1 the
# report must equal ROOT/expected_report.txt instead (the checker's own test on a planted tree).
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P check_drops.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(marker "//.*not an error:")
# A discard: "(void)" as a cast (not "f(void)", "typeid(void)" or "(*f)(void)"), "static_cast<void>(", or
# "std::ignore =".
set(cast "\\(void\\)|static_cast<void>\\(|std::ignore[ \t]*=")
set(discard "(^|[^A-Za-z0-9_)])\\(void\\)|static_cast<void>\\(|std::ignore[ \t]*=")
# What may follow a discard without a marker: a bare name and the end of the statement.
set(bare "^(\\(void\\)|static_cast<void>\\()[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*\\)?[ \t]*;")

file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${ROOT}
     ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/src/*.inc)
list(SORT sources)

set(violations 0)
set(report "")
foreach(src IN LISTS sources)
  get_filename_component(fname ${src} NAME)
  if(fname MATCHES "(_test|_test_util)\\.(h|cpp)$" OR fname MATCHES "^test_")
    continue()
  endif()
  file(READ ${ROOT}/${src} text)
  if(NOT text MATCHES "${discard}")
    continue()
  endif()
  # One list element per line: semicolons and brackets would split or group elements, so they
  # are stood in for first.
  string(REPLACE "\\" "<bs>" text "${text}")
  string(REPLACE ";" "<semi>" text "${text}")
  string(REPLACE "[" "<lb>" text "${text}")
  string(REPLACE "]" "<rb>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(lineno 0)
  set(previous "")
  foreach(line IN LISTS lines)
    math(EXPR lineno "${lineno} + 1")
    string(REPLACE "<semi>" ";" line "${line}")
    set(rest "${line}")
    string(FIND "${rest}" "//" comment_at)
    if(comment_at GREATER -1)
      string(SUBSTRING "${rest}" 0 ${comment_at} code)
    else()
      set(code "${rest}")
    endif()
    if(code MATCHES "${discard}")
      # Every discard on the line must be a bare name, or the line must carry the marker.
      set(refused FALSE)
      set(scan "${code}")
      while(scan MATCHES "${discard}")
        string(REGEX MATCH "${discard}" hit "${scan}")
        string(FIND "${scan}" "${hit}" at)
        string(SUBSTRING "${scan}" ${at} -1 scan)
        # The match may start with the character before "(void)": the tail starts at the cast.
        string(REGEX MATCH "${cast}" core "${hit}")
        string(FIND "${scan}" "${core}" core_at)
        string(SUBSTRING "${scan}" ${core_at} -1 tail)
        if(NOT tail MATCHES "${bare}")
          set(refused TRUE)
        endif()
        string(LENGTH "${core}" n)
        math(EXPR next "${core_at} + ${n}")
        string(SUBSTRING "${scan}" ${next} -1 scan)
      endwhile()
      if(refused AND NOT line MATCHES "${marker}" AND
         NOT previous MATCHES "^[ \t]*${marker}")
        string(STRIP "${code}" shown)
        string(REPLACE "<lb>" "[" shown "${shown}")
        string(REPLACE "<rb>" "]" shown "${shown}")
        string(REPLACE "<bs>" "\\" shown "${shown}")
        string(APPEND report "${src}:${lineno}: ${shown}\n")
        math(EXPR violations "${violations} + 1")
      endif()
    endif()
    set(previous "${line}")
  endforeach()
endforeach()

if(EXPECT_REPORT)
  file(READ ${ROOT}/expected_report.txt expected)
  if(NOT report STREQUAL expected)
    message(FATAL_ERROR "drops: report differs from expected_report.txt:\n${report}")
  endif()
  message("drops: the report names exactly the planted drops (${violations})")
  return()
endif()
message("${report}")
if(violations GREATER 0)
  message(FATAL_ERROR "drops: ${violations} discarded results without IgnoreError or a reason "
                      "(an Error or Result: base::IgnoreError(call, \"why\"); anything else: "
                      "a \"// not an error: why\" comment)")
endif()
message("drops: every discarded result is accounted for")
