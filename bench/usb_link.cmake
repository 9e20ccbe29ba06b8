# A streamed download over the emulated USB link against the same download
# over the network, in the same run, and one Unix-socket hop for scale.
if(NOT TESSIV_PC)
  return()
endif()
add_executable(usb_link_bench ${CMAKE_CURRENT_LIST_DIR}/usb_link_bench.cpp)
tessiv_strict(usb_link_bench)
target_link_libraries(usb_link_bench PRIVATE streamcask_core tessiv_wire tessiv_usb_port benchmark::benchmark)
add_dependencies(usb_link_bench tessiv-emulator streamcask_zelapp)
target_compile_definitions(usb_link_bench PRIVATE
  TESSIV_EMULATOR="$<TARGET_FILE:tessiv-emulator>"
  TESSIV_ZELAPP="${TESSIV_ZELAPP}")
set_target_properties(usb_link_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
