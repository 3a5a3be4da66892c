# The host's media path end to end on a private 1920×1080 display server (scripts/fixtures.sh),
# with the in-process viewer of the media path package. A plain program: it prints one table.
target_link_libraries(bench_mediapath PRIVATE kestrova_agent_mediapath kestrova_platform_x11)
target_compile_definitions(bench_mediapath PRIVATE KESTROVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
