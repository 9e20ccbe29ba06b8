# The loader's instrument list against real emulated instruments: time from a
# launcher's start to its row, and the GUI thread's longest stall while
# instruments come and go.
if(NOT TESSIV_PC OR NOT TESSIV_EMULATED_TESTS)
  return()
endif()
add_executable(loader_bench ${CMAKE_CURRENT_LIST_DIR}/loader_bench.cpp)
tessiv_strict(loader_bench)
set_target_properties(loader_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_link_libraries(loader_bench PRIVATE zelloader_core)
target_include_directories(loader_bench PRIVATE ${TESSIV_TOP_INCLUDE})
add_dependencies(loader_bench tessiv-emulator)
target_compile_definitions(loader_bench PRIVATE TESSIV_EMULATOR="$<TARGET_FILE:tessiv-emulator>")
