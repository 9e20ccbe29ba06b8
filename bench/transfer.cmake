# Uploads and streamed downloads through the plug-in's transfer code against
# an emulated instrument, next to plain loopback TCP of the same size.
if(NOT TESSIV_PC)
  return()
endif()
add_executable(transfer_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
tessiv_strict(transfer_bench)
target_link_libraries(transfer_bench PRIVATE streamcask_core tessiv_wire benchmark::benchmark)
add_dependencies(transfer_bench tessiv-emulator streamcask_zelapp)
target_compile_definitions(transfer_bench PRIVATE
  TESSIV_EMULATOR="$<TARGET_FILE:tessiv-emulator>"
  TESSIV_ZELAPP="${TESSIV_ZELAPP}")
set_target_properties(transfer_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
