# The layer rules of device/layers.txt and host/layers.txt as a test: no
# layer includes or links one above it. CMake knows the link lists;
# scripts/check-layers reads them from layer_links.txt, written once the
# targets are generated.
if(NOT BUILD_TESTING)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(tessiv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tessiv_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

tessiv_targets_below(${CMAKE_SOURCE_DIR} all_targets)
set(layer_links "")
foreach(target ${all_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(links "$<TARGET_PROPERTY:${target},INTERFACE_LINK_LIBRARIES>")
  elseif(type MATCHES "LIBRARY|EXECUTABLE")
    set(links "$<TARGET_PROPERTY:${target},LINK_LIBRARIES>")
  else()
    continue()
  endif()
  string(APPEND layer_links "${target}|${type}|${links}\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layer_links.txt CONTENT "${layer_links}")

add_test(NAME device_layers
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers ${CMAKE_SOURCE_DIR}
          --links ${CMAKE_BINARY_DIR}/layer_links.txt)
# The check itself fails on a tree whose runtime includes and links a layer
# above it.
add_test(NAME device_layers_catch_upward_use
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers
          ${CMAKE_SOURCE_DIR}/scripts/tests/layers_fixture
          --links ${CMAKE_SOURCE_DIR}/scripts/tests/layers_fixture/links.txt)
set_tests_properties(device_layers_catch_upward_use PROPERTIES PASS_REGULAR_EXPRESSION
  "device/runtime/msgque.cpp:1: includes \"protocol/control.hpp\" \\(protocol\\), which runtime may not use\ntessiv_runtime \\(runtime\\) links tessiv_protocol")
# And on the PC side: a transport library that includes zellib, names a
# header without its folder and links Qt's GUI module.
add_test(NAME host_layers_catch_upward_use
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers
          ${CMAKE_SOURCE_DIR}/scripts/tests/host_layers_fixture
          --links ${CMAKE_SOURCE_DIR}/scripts/tests/host_layers_fixture/links.txt)
set_tests_properties(host_layers_catch_upward_use PROPERTIES PASS_REGULAR_EXPRESSION
  "host/linklib/link.cpp:2: includes \"reply_reader.hpp\" without its folder \\(host/zellib/reply_reader.hpp\\)\nhost/linklib/link.cpp:3: includes \"zellib/reply_reader.hpp\" \\(zellib\\), which linklib may not use\ntessiv_linklib \\(linklib\\) links Qt5::Gui \\(qtgui\\), which linklib may not use")
