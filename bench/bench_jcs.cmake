# The anchor of the canonical-JSON benchmark: a general JSON library's parse and compact dump of
# the same inputs. Used only here, never by the program.
find_package(nlohmann_json REQUIRED)
target_link_libraries(bench_jcs PRIVATE kestrova_kep nlohmann_json::nlohmann_json)
