# Checks every #include of the sources under ROOT against the package layering:
#   cmake -DROOT=<source folder> -P scripts/check_layering.cmake
# Prints one line per forbidden include or package cycle and fails when there is any. Rules:
#  - a package is the folder of a source under src/ ("agent/capture"); testing/ and bench/
#    count as the packages "testing" and "bench";
#  - our own headers ("kep/cert.h") may come only from the packages the including package's
#    layer rule below allows; a package without a rule is refused until one is added here;
#  - within that, a package under src/ includes another package's headers only when it
#    declares that package's library in its CMakeLists.txt, directly: the DEPS of its
#    kestrova_package() call and the libraries its library targets link there; its tests may
#    also use TEST_DEPS and what its test program links. A dependency of a dependency does not
#    count: what a file uses is declared where it is used, so that dropping a dependency
#    elsewhere never silently takes away another package's. A folder that is no package of its
#    own (generated headers in identity/roots/testdata) belongs to the package above it;
#  - no package includes another package's "*_internal.h": those are the package's own
#    business, its files and tests only (a package that lets other packages' tests reach into
#    it offers a "*_test_util.h" of its own);
#  - no cycle between packages, neither in the declared DEPS (TEST_DEPS aside: a test program
#    linking both ends is no cycle) nor in the includes of library sources;
#  - library sources never include test support ("testing/..."), test sources may;
#  - third-party system headers (OpenSSL, X11, PulseAudio, GTK, WebKit, GStreamer, Boost...)
#    only under src/platform; POSIX headers only in base, fsutil, src/platform and tests;
#    GoogleTest only in tests and testing/.
# With -DEXPECT_REPORT=1 the report must equal ROOT/expected_report.txt instead (the checker's
# own test on a planted tree).
# The two deliberate exceptions: bench/ includes what its anchors need, and the test PKI
# (testing/pki.cpp) and the test revocation lists (testing/crl.cpp) mint deliberately broken
# certificates and lists with OpenSSL directly.
cmake_policy(VERSION 3.25)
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

# The declared packages: every src/ folder whose CMakeLists.txt calls kestrova_package(). Per
# package: libs_<pkg> its library targets (kestrova_<path> and any add_library of the folder),
# deps_<pkg> what they link, test_deps_<pkg> what its test program links on top.
file(GLOB_RECURSE package_lists LIST_DIRECTORIES false RELATIVE ${ROOT}/src ${ROOT}/src/*/CMakeLists.txt)
list(SORT package_lists)
set(packages "")
foreach(list_file IN LISTS package_lists)
  get_filename_component(pkg ${list_file} DIRECTORY)
  file(READ ${ROOT}/src/${list_file} text)
  if(NOT text MATCHES "kestrova_package\\(([^)]*)\\)")
    continue()
  endif()
  list(APPEND packages ${pkg})
  set(args "${CMAKE_MATCH_1}")
  string(REPLACE "/" "_" name "${pkg}")
  set(libs_${pkg} kestrova_${name})
  set(deps_${pkg} "")
  set(test_deps_${pkg} "")
  string(REGEX REPLACE "[ \t\r\n]+" ";" args "${args}")
  set(into "")
  foreach(arg IN LISTS args)
    if(arg MATCHES "^(DEPS|TEST_DEPS|TEST_ENV|SOURCES|FIXTURES)$")
      set(into ${arg})
    elseif(into STREQUAL "DEPS")
      list(APPEND deps_${pkg} ${arg})
    elseif(into STREQUAL "TEST_DEPS")
      list(APPEND test_deps_${pkg} ${arg})
    endif()
  endforeach()
  string(REGEX MATCHALL "add_library\\([ \t\r\n]*[A-Za-z0-9_]+" added "${text}")
  foreach(a IN LISTS added)
    string(REGEX REPLACE "^add_library\\([ \t\r\n]*" "" a "${a}")
    list(APPEND libs_${pkg} ${a})
  endforeach()
  # Later link lines of the folder: onto its test program they are test dependencies, onto
  # anything else (its libraries, its executable) dependencies.
  string(REGEX MATCHALL "target_link_libraries\\([^)]*\\)" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^target_link_libraries\\(|\\)$" "" link "${link}")
    string(REGEX REPLACE "[ \t\r\n]+" ";" link "${link}")
    list(POP_FRONT link target)
    list(REMOVE_ITEM link PUBLIC PRIVATE INTERFACE)
    if(target MATCHES "(_test|KESTROVA_PACKAGE_TEST})$")
      list(APPEND test_deps_${pkg} ${link})
    else()
      list(APPEND deps_${pkg} ${link})
    endif()
  endforeach()
  foreach(lib IN LISTS libs_${pkg})
    set(package_of_${lib} ${pkg})
  endforeach()
endforeach()

# The package an include folder belongs to: the folder itself when it is a package or nothing
# above it is, else the nearest package above it (a folder of generated headers).
function(owning_package dir out)
  set(d ${dir})
  while(NOT d STREQUAL "")
    if(DEFINED libs_${d})
      set(${out} ${d} PARENT_SCOPE)
      return()
    endif()
    get_filename_component(d ${d} DIRECTORY)
  endwhile()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# Whether the list deps names one of the libraries of package q.
function(declares deps q out)
  if(DEFINED libs_${q})
    set(q_libs ${libs_${q}})
  else()
    string(REPLACE "/" "_" q_name "${q}")
    set(q_libs kestrova_${q_name})
  endif()
  foreach(lib IN LISTS q_libs)
    if(lib IN_LIST deps)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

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
        owning_package(${inc_dir} target)
        if(target STREQUAL pkg)
          # A folder of generated headers inside the package itself.
        elseif(NOT target MATCHES "${allowed}")
          set(why "${pkg} may not include ${inc_dir}")
        elseif(inc MATCHES "_internal\\.h$")
          set(why "the internal headers of ${target} are its own")
        elseif(DEFINED libs_${pkg})
          if(is_test)
            declares("${deps_${pkg}};${test_deps_${pkg}}" ${target} ok)
            set(where "DEPS or TEST_DEPS")
          else()
            declares("${deps_${pkg}}" ${target} ok)
            set(where "DEPS")
          endif()
          if(NOT ok)
            string(REPLACE "/" "_" target_name "${target}")
            set(why "${pkg} does not declare kestrova_${target_name} in its ${where}")
          elseif(NOT is_test)
            list(APPEND include_edges_${pkg} ${target})
            if(NOT DEFINED via_${pkg}+${target})
              set(via_${pkg}+${target} "${src} includes ${inc}")
            endif()
          endif()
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

# Package cycles: in the include graph of library sources and in the declared DEPS. Each
# strongly connected set of packages is reported once, by one shortest cycle through its first
# package in sorted order.
foreach(pkg IN LISTS packages)
  set(dep_edges_${pkg} "")
  foreach(dep IN LISTS deps_${pkg})
    if(DEFINED package_of_${dep} AND NOT package_of_${dep} STREQUAL pkg)
      list(APPEND dep_edges_${pkg} ${package_of_${dep}})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dep_edges_${pkg})
  if(DEFINED include_edges_${pkg})
    list(REMOVE_DUPLICATES include_edges_${pkg})
  endif()
endforeach()
set(bfs_round 0)
foreach(graph IN ITEMS dep include)
  set(in_reported_cycle "")
  foreach(start IN LISTS packages)
    if(start IN_LIST in_reported_cycle)
      continue()
    endif()
    # Breadth first from start, until an edge leads back to it.
    math(EXPR bfs_round "${bfs_round} + 1")
    set(frontier ${start})
    set(seen_${start} ${bfs_round})
    set(closing "")
    while(frontier AND closing STREQUAL "")
      set(next "")
      foreach(node IN LISTS frontier)
        foreach(succ IN LISTS ${graph}_edges_${node})
          if(succ STREQUAL start)
            set(closing ${node})
            break()
          endif()
          if(NOT "${seen_${succ}}" STREQUAL "${bfs_round}")
            set(seen_${succ} ${bfs_round})
            set(parent_${succ} ${node})
            list(APPEND next ${succ})
          endif()
        endforeach()
        if(NOT closing STREQUAL "")
          break()
        endif()
      endforeach()
      set(frontier ${next})
    endwhile()
    if(closing STREQUAL "")
      continue()
    endif()
    set(path ${start})
    set(node ${closing})
    while(NOT node STREQUAL start)
      list(INSERT path 1 ${node})
      set(node ${parent_${node}})
    endwhile()
    list(APPEND in_reported_cycle ${path})
    list(APPEND path ${start})
    list(JOIN path " -> " shown)
    if(graph STREQUAL "dep")
      string(APPEND report "package cycle in DEPS: ${shown}\n")
    else()
      set(witnesses "")
      list(LENGTH path npath)
      math(EXPR last "${npath} - 2")
      foreach(i RANGE 0 ${last})
        math(EXPR j "${i} + 1")
        list(GET path ${i} a)
        list(GET path ${j} b)
        list(APPEND witnesses "${via_${a}+${b}}")
      endforeach()
      list(JOIN witnesses "; " witnesses)
      string(APPEND report "package cycle in includes: ${shown} (${witnesses})\n")
    endif()
    math(EXPR violations "${violations} + 1")
  endforeach()
endforeach()

if(EXPECT_REPORT)
  file(READ ${ROOT}/expected_report.txt expected)
  if(NOT report STREQUAL expected)
    message(FATAL_ERROR "layering: report differs from expected_report.txt:\n${report}")
  endif()
  message("layering: the report names exactly the planted includes and cycles (${violations})")
  return()
endif()
message("${report}")
if(violations GREATER 0)
  message(FATAL_ERROR "layering: ${violations} forbidden includes and package cycles")
endif()
message("layering: every include is permitted")
