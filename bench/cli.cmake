# Downloads through the streamcask command (raw, Volts, and both as SigMF
# with their SHA-512) against plain loopback TCP of the same size, measured
# in the same run.
if(NOT TESSIV_PC OR NOT TESSIV_EMULATED_TESTS)
  return()
endif()
add_executable(cli_bench ${CMAKE_CURRENT_LIST_DIR}/cli_bench.cpp)
tessiv_strict(cli_bench)
target_link_libraries(cli_bench PRIVATE streamcask_cli tessiv_wire util benchmark::benchmark)
add_dependencies(cli_bench streamcask tessiv-emulator streamcask_zelapp)
target_compile_definitions(cli_bench PRIVATE
  TESSIV_TEMP_DIR_PREFIX="cli-bench"
  TESSIV_EMULATOR="$<TARGET_FILE:tessiv-emulator>"
  STREAMCASK_CLI="$<TARGET_FILE:streamcask>")
set_target_properties(cli_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
