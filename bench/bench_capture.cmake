# The anchor of the capture benchmark: bare shared-memory grabs of the same screen through the
# display library itself. Used only here, never by the program. The benchmark starts its own
# display server through scripts/fixtures.sh when none is given.
target_link_libraries(bench_capture PRIVATE kestrova_agent_capture_windows_dxgi kestrova_platform_x11)
target_compile_definitions(bench_capture PRIVATE KESTROVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
