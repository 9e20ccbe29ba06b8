# StreamCask's page on a display (run under xvfb-run): the live plots'
# update rate, and the GUI thread's longest stall while they run and during
# a 1 GiB upload and download.
if(NOT TARGET streamcask_zelplugin OR NOT TARGET zelloader_qml)
  return()
endif()
find_package(Qt5 REQUIRED COMPONENTS Quick QuickControls2)
add_executable(streamcask_gui_bench ${CMAKE_CURRENT_LIST_DIR}/streamcask_gui_bench.cpp)
set_target_properties(streamcask_gui_bench PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
tessiv_strict(streamcask_gui_bench)
target_include_directories(streamcask_gui_bench PRIVATE ${TESSIV_TOP_INCLUDE} ${CMAKE_SOURCE_DIR}/host/plugin/core)
target_link_libraries(streamcask_gui_bench PRIVATE tessiv_streamcask_interface tessiv_host_testkit tessiv_zelgui zelloader_qml
  Qt5::Quick Qt5::QuickControls2 Threads::Threads)
add_dependencies(streamcask_gui_bench streamcask_zelplugin tessiv-emulator)
target_compile_definitions(streamcask_gui_bench PRIVATE
  TESSIV_EMULATOR="$<TARGET_FILE:tessiv-emulator>"
  STREAMCASK_PLUGIN="${CMAKE_BINARY_DIR}/bin/StreamCask.zelplugin"
  SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots/streamcask")
