# The anchor of the conversion benchmark: the reference library's ARGB to I420 conversion on the
# same buffer. Used only here, never by the program.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
target_include_directories(bench_yuv PRIVATE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(bench_yuv PRIVATE kestrova_agent_media_yuv ${LIBYUV_LIBRARY})
