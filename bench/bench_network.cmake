# The host's media path to a viewer in another process over a shaped link the run makes itself
# (network namespaces, tbf, a forwarder for delay and loss: testing/shapedlink.h), on a private
# 1920×1080 display server. Needs root. Prints one table and writes plots (cairo).
pkg_check_modules(KESTROVA_BENCH_CAIRO REQUIRED IMPORTED_TARGET cairo)
target_link_libraries(bench_network PRIVATE kestrova_testing_shapedlink kestrova_platform_x11
                      PkgConfig::KESTROVA_BENCH_CAIRO)
target_compile_definitions(bench_network PRIVATE KESTROVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
