# The host's media path end to end on a private 1920×1080 display server (scripts/fixtures.sh),
# with the in-process viewer of the media path package. A plain program: it prints one table.
# Its anchor (--anchor) is a bare GStreamer pipeline, built from the same headers and libraries.
target_sources(bench_mediapath PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/mediapath_anchor.cpp)
target_link_libraries(bench_mediapath PRIVATE kestrova_agent_mediapath kestrova_platform_x11
                                              ${KESTROVA_LIB_gstreamer} ${KESTROVA_LIB_gstapp}
                                              ${KESTROVA_LIB_gstvideo})
target_compile_definitions(bench_mediapath PRIVATE KESTROVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
