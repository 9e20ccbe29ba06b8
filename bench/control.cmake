# The control round trip (DoTime) directly to the device program, through
# the launcher's relay and through linklib, against a loopback TCP echo
# measured in the same run.
if(NOT TESSIV_PC)
  return()
endif()
add_executable(control_bench ${CMAKE_CURRENT_LIST_DIR}/control_bench.cpp)
tessiv_strict(control_bench)
target_link_libraries(control_bench PRIVATE streamcask_core tessiv_host_testkit tessiv_testkit benchmark::benchmark)
add_dependencies(control_bench tessiv-emulator streamcask_zelapp Tessiv30App)
target_compile_definitions(control_bench PRIVATE
  TESSIV_EMULATOR="$<TARGET_FILE:tessiv-emulator>"
  TESSIV_ZELAPP="${TESSIV_ZELAPP}"
  TESSIV30APP="$<TARGET_FILE:Tessiv30App>")
set_target_properties(control_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
