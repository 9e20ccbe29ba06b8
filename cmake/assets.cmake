# The pinned fonts and icons of scripts/assets.list, from the cache that
# scripts/install-deps fills (they are not part of the source tree):
# TESSIV_ASSETS_DIR, checked once here against the list's checksums for the
# PC side's QML (host/zelqml, host/loader/qml) and the plug-in's guide.
if(DEFINED ENV{TESSIV_ASSETS})
  set(assets_default "$ENV{TESSIV_ASSETS}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(assets_default "$ENV{XDG_CACHE_HOME}/tessiv/assets")
else()
  set(assets_default "$ENV{HOME}/.cache/tessiv/assets")
endif()
set(TESSIV_ASSETS_DIR "${assets_default}" CACHE PATH
  "Folder with the pinned fonts and icons of scripts/assets.list (filled by scripts/install-deps)")

set(assets_list "${CMAKE_SOURCE_DIR}/scripts/assets.list")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${assets_list}")
file(STRINGS "${assets_list}" asset_entries REGEX "^(npm|file) ")
set(asset_problems "")
foreach(entry IN LISTS asset_entries)
  string(REGEX REPLACE "[ \t]+" ";" fields "${entry}")
  list(GET fields 1 spec)
  list(GET fields 2 folder)
  list(GET fields 3 sum)
  set(stamp "${TESSIV_ASSETS_DIR}/${folder}/.sha256")
  if(NOT EXISTS "${stamp}")
    string(APPEND asset_problems "\n  ${spec}: missing (${TESSIV_ASSETS_DIR}/${folder})")
  else()
    file(STRINGS "${stamp}" have LIMIT_COUNT 1)
    if(NOT have STREQUAL sum)
      string(APPEND asset_problems "\n  ${spec}: in the cache with another checksum than scripts/assets.list records")
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${stamp}")
endforeach()
if(asset_problems)
  message(FATAL_ERROR "ZelLoader's fonts and icons are not ready in TESSIV_ASSETS_DIR=${TESSIV_ASSETS_DIR}:"
    "${asset_problems}\n"
    "Run scripts/install-deps (it fetches and checks them), or point -DTESSIV_ASSETS_DIR at a cache that has them.")
endif()
