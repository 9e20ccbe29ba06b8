# ZelLoader on a display (run under xvfb-run): the CPU it uses and its
# resident memory while it shows its own pages, searching with no
# instrument and with one.
if(NOT TARGET ZelLoader OR NOT TARGET tessiv-emulator)
  return()
endif()
add_executable(loader_cpu_bench ${CMAKE_CURRENT_LIST_DIR}/loader_cpu_bench.cpp)
tessiv_strict(loader_cpu_bench)
set_target_properties(loader_cpu_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_link_libraries(loader_cpu_bench PRIVATE tessiv_host_testkit Qt5::Core)
add_dependencies(loader_cpu_bench ZelLoader tessiv-emulator)
target_compile_definitions(loader_cpu_bench PRIVATE TESSIV_EMULATOR="$<TARGET_FILE:tessiv-emulator>"
  ZELLOADER="$<TARGET_FILE:ZelLoader>")
