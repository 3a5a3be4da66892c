# Checks every #include of the sources under ROOT against the package layering:
#   cmake -DROOT=<source folder> -P scripts/check_layering.cmake
# Prints one line per forbidden include and fails when there is any. Rules:
#  - a package is the folder of a source under src/ ("agent/capture"); testing/ and bench/
#    count as the packages "testing" and "bench";
#  - our own headers ("kep/cert.h") may come only from the packages the including package's
#    rule below allows; a package without a rule is refused until one is added here;
#  - library sources never include test support ("testing/..."), test sources may;
#  - third-party system headers (OpenSSL, X11, PulseAudio, GTK, WebKit, GStreamer, Boost...)
#    only under src/platform; POSIX headers only in base, fsutil, src/platform and tests;
#    GoogleTest only in tests and testing/.
# With -DEXPECT_REPORT=1 the report must equal ROOT/expected_report.txt instead (the checker's
# own test on a planted tree).
# The two deliberate exceptions: bench/ includes what its anchors need, and the test PKI
# (testing/pki.cpp) and the test revocation lists (testing/crl.cpp) mint deliberately broken
# certificates and lists with OpenSSL directly.
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P check_layering.cmake")
endif()

# Package (regular expression) and the packages it may include from (regular expression).
set(rules
  "^base$"              "^base$"
  "^platform/"          "^(base|platform/.*)$"
  "^kep$"               "^(base|platform/crypto|kep)$"
  "^winhook$"           "^(base|platform/.*|kep|winhook)$"
  "^fsutil$"            "^(base|platform/.*|fsutil)$"
  "^winsec$"            "^(base|platform/.*|fsutil|winsec)$"
  "^identity(/|$)"      "^(base|platform/.*|kep|fsutil|identity(/.*)?)$"
  "^signalclient(/|$)"  "^(base|platform/.*|kep|fsutil|identity(/.*)?|signalclient(/.*)?)$"
  "^agent/"             "^(base|platform/.*|kep|fsutil|identity(/.*)?|signalclient(/.*)?|winhook|agent/.*)$"
  "^tlogwire$"          "^(base|platform/.*|kep|fsutil|identity(/.*)?|signalclient|agent/audit|tlogwire)$"
  "^update$"            "^(base|platform/.*|kep|fsutil|identity/roots|update)$"
  "^desktop/"           "^(base|platform/.*|kep|fsutil|identity(/.*)?|signalclient(/.*)?|winhook|winsec|agent/.*|tlogwire|desktop/.*|update)$"
  "^cmd/"               ".*"
  "^testing$"           "^(base|platform/.*|kep|fsutil|identity(/.*)?|signalclient(/.*)?|winhook|winsec|agent/.*|tlogwire|desktop/.*)$"
  "^bench$"             ".*"
)
set(third_party "^(openssl|systemd|X11|pulse|gtk|gdk|glib|gio|gobject|webkit2|webkit|JavaScriptCore|gst|boost|libayatana-appindicator|dbus|libnotify|libyuv|nlohmann|fmt)/|^(png|pngconf|zlib)\\.h$|^sodium(\\.h$|/)|^(glib|gtk|gst|pulse)[^/]*\\.h$")
set(posix "^(unistd\\.h|fcntl\\.h|dirent\\.h|poll\\.h|pwd\\.h|grp\\.h|termios\\.h|netdb\\.h|spawn\\.h|sys/|arpa/|netinet/|linux/)")
set(gtest "^(gtest|gmock|benchmark)/")

file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${ROOT}
     ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/src/*.inc
     ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp)
file(GLOB testing_sources LIST_DIRECTORIES false RELATIVE ${ROOT}
     ${ROOT}/testing/*.h ${ROOT}/testing/*.cpp)
list(APPEND sources ${testing_sources})
list(SORT sources)

set(violations 0)
set(report "")
foreach(src IN LISTS sources)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(fname ${src} NAME)
  if(dir MATCHES "^src/(.*)$")
    set(pkg ${CMAKE_MATCH_1})
  else()
    set(pkg ${dir})
  endif()
  set(is_test FALSE)
  if(fname MATCHES "(_test|_test_util)\\.(h|cpp)$" OR fname MATCHES "^test_" OR pkg STREQUAL "testing")
    set(is_test TRUE)
  endif()
  set(allowed "")
  set(n 0)
  list(LENGTH rules nrules)
  while(n LESS nrules)
    list(GET rules ${n} from)
    math(EXPR m "${n} + 1")
    list(GET rules ${m} to)
    if(pkg MATCHES "${from}")
      set(allowed "${to}")
      break()
    endif()
    math(EXPR n "${n} + 2")
  endwhile()
  if(allowed STREQUAL "")
    string(APPEND report "${src}: no layering rule for package ${pkg} (add one to scripts/check_layering.cmake)\n")
    math(EXPR violations "${violations} + 1")
    continue()
  endif()

  file(STRINGS ${ROOT}/${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(kind ${CMAKE_MATCH_1})
    set(inc ${CMAKE_MATCH_2})
    set(why "")
    if(kind STREQUAL "\"")
      get_filename_component(inc_dir ${inc} DIRECTORY)
      if(inc_dir STREQUAL "")
        continue()  # beside the includer: same package
      elseif(inc MATCHES "^testing/")
        if(NOT is_test AND NOT pkg STREQUAL "bench")
          set(why "library code may not include test support")
        endif()
      elseif(NOT inc_dir STREQUAL pkg)
        # Generated headers live in a subfolder of their package (identity/roots/testdata).
        set(target ${inc_dir})
        if(NOT target MATCHES "${allowed}" AND NOT target MATCHES "^${pkg}/")
          set(why "${pkg} may not include ${inc_dir}")
        endif()
      endif()
    else()
      if(inc MATCHES "${third_party}")
        if(NOT pkg MATCHES "^(platform/|bench$)" AND
           NOT (src MATCHES "^testing/(pki|crl)\\.cpp$" AND inc MATCHES "^openssl/"))
          set(why "third-party headers only under src/platform")
        endif()
      elseif(inc MATCHES "${posix}")
        if(NOT pkg MATCHES "^(base|fsutil|platform/.*|testing|bench)$" AND NOT is_test)
          set(why "POSIX headers only in base, fsutil and src/platform (use their functions)")
        endif()
      elseif(inc MATCHES "${gtest}")
        if(NOT is_test AND NOT pkg STREQUAL "bench" AND NOT pkg MATCHES "/testdata$")
          set(why "test frameworks only in tests")
        endif()
      endif()
    endif()
    if(NOT why STREQUAL "")
      string(APPEND report "${src}: includes ${inc}: ${why}\n")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

if(EXPECT_REPORT)
  file(READ ${ROOT}/expected_report.txt expected)
  if(NOT report STREQUAL expected)
    message(FATAL_ERROR "layering: report differs from expected_report.txt:\n${report}")
  endif()
  message("layering: the report names exactly the planted includes (${violations})")
  return()
endif()
message("${report}")
if(violations GREATER 0)
  message(FATAL_ERROR "layering: ${violations} forbidden includes")
endif()
message("layering: every include is permitted")
