# Sequential disk I/O through the NVMe driver and the emulated SSD, against
# plain file I/O on the same disk image.
add_executable(nvme_bench ${CMAKE_CURRENT_LIST_DIR}/nvme_bench.cpp)
tessiv_strict(nvme_bench)
target_link_libraries(nvme_bench PRIVATE tessiv_storage tessiv_temp_dir benchmark::benchmark)
set_target_properties(nvme_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
