# The download path of the file service against bare SHA-256 of the same bytes.
target_link_libraries(bench_xfer PRIVATE kestrova_agent_fs_xfer)
