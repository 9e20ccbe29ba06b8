# The plug-in core's hot paths: the Volts conversion of a download against a
# numpy float32 convolution of the same samples, and the processing of one
# live samples message against the 200 ms message period.
if(NOT TESSIV_PC)
  return()
endif()
add_executable(streamcask_bench ${CMAKE_CURRENT_LIST_DIR}/streamcask_bench.cpp)
tessiv_strict(streamcask_bench)
target_link_libraries(streamcask_bench PRIVATE streamcask_core benchmark::benchmark)
set_target_properties(streamcask_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
