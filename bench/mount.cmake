# Mounting disks of 1 000 to 100 000 files and creating files on them,
# against plain preads of the same blocks; and the tool that writes such
# disk images straight in the on-disk format.
add_executable(mount_bench ${CMAKE_CURRENT_LIST_DIR}/mount_bench.cpp)
tessiv_strict(mount_bench)
target_link_libraries(mount_bench PRIVATE tessiv_storage tessiv_temp_dir benchmark::benchmark)
set_target_properties(mount_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

add_executable(tessiv-mkimage ${CMAKE_CURRENT_LIST_DIR}/mkimage.cpp)
tessiv_strict(tessiv-mkimage)
target_link_libraries(tessiv-mkimage PRIVATE tessiv_storage)
set_target_properties(tessiv-mkimage PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
