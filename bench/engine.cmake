# Recording and playback through the transfer engine on the emulated
# instrument; recordings against plain sequential writes into a fresh sparse
# image.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
tessiv_strict(engine_bench)
target_link_libraries(engine_bench PRIVATE tessiv_storage tessiv_temp_dir benchmark::benchmark)
set_target_properties(engine_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
