# Writes ZELQML's Icons.qml from the icon list of the Font Awesome 4.6.3
# package (less/variables.less, lines such as  @fa-var-spinner: "\f110";):
# a font loader on the icon font with one read-only string property per
# icon, named after the icon with "-" replaced by "_", holding the icon's
# code point. Some names cannot be QML property names as they stand: a
# leading digit gets a "_" in front (500px -> _500px); a JavaScript reserved
# word or a name of QML's global object gets one behind (try -> try_,
# print -> print_).
#
#   cmake -DICON_LIST=.../variables.less -DOUTPUT_FILE=.../Icons.qml -P icons_qml.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ICON_LIST OR NOT OUTPUT_FILE)
  message(FATAL_ERROR "usage: cmake -DICON_LIST=variables.less -DOUTPUT_FILE=Icons.qml -P icons_qml.cmake")
endif()

set(unusable break case catch class const continue debugger default delete do
  else enum export extends false finally for function if import in instanceof
  new null return super switch this throw true try typeof var void while with
  yield let static implements interface package private protected public
  undefined eval escape unescape print gc console)

file(STRINGS "${ICON_LIST}" lines REGEX "^@fa-var-[a-z0-9-]+: *\"\\\\[0-9a-f]+\";")
if(NOT lines)
  message(FATAL_ERROR "${ICON_LIST} holds no icon list (@fa-var-NAME: \"\\fXXX\";)")
endif()

set(body "")
set(seen "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^@fa-var-([a-z0-9-]+): *\"\\\\([0-9a-f]+)\";.*" "\\1;\\2" pair "${line}")
  list(GET pair 0 name)
  list(GET pair 1 code)
  string(REPLACE "-" "_" name "${name}")
  if(name MATCHES "^[0-9]")
    set(name "_${name}")
  endif()
  if(name IN_LIST unusable)
    set(name "${name}_")
  endif()
  if(name IN_LIST seen)
    message(FATAL_ERROR "${ICON_LIST}: icon name ${name} appears twice")
  endif()
  list(APPEND seen "${name}")
  string(LENGTH "${code}" len)
  if(len GREATER 4)
    message(FATAL_ERROR "${ICON_LIST}: code point ${code} of ${name} is outside the basic plane")
  endif()
  string(APPEND body "    readonly property string ${name}: \"\\u${code}\"\n")
endforeach()

list(LENGTH seen count)
file(CONFIGURE OUTPUT "${OUTPUT_FILE}" @ONLY CONTENT "// Generated from Font Awesome 4.6.3's less/variables.less by icons_qml.cmake: do not edit.
// ${count} icons of the font, each as its code point.
import QtQuick 2.12

FontLoader {
    source: \"fontawesome-webfont.ttf\"
${body}}
")
