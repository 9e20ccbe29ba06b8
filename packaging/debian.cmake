# One Debian package per component (cpack -G DEB in the build folder), the
# version from project(), dependencies from dpkg-shlibdeps.
set(packages tools=tessiv-tools loader=zelloader emulator=tessiv-emulator)
if(TARGET _tessiv)
  list(APPEND packages python=python3-tessiv)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Orbelworks)
set(CPACK_PACKAGE_CONTACT "Tessiv developers <tessiv@orbelworks.example>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The transport library is private to the packages (in <libdir>/tessiv):
# dpkg-shlibdeps finds it here and asks for no package of it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The programs and libraries are stripped as they are packaged (the plug-in
# is stripped before its pack is appended, above).
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Tessiv30 record and replay: command line
streamcask records radio signals at the full bandwidth of a Tessiv30 RF
instrument onto its internal disk, plays them back, uploads and downloads
them (raw or as calibrated volts, or as SigMF) and reads its live spectrum.
tessiv-search lists the instruments a PC program finds.")
set(CPACK_COMPONENT_LOADER_DESCRIPTION "Tessiv instrument loader with the StreamCask application
ZelLoader finds the Tessiv instruments attached by USB or Ethernet, shows
their identity, maintains them and runs application plug-ins. The StreamCask
plug-in records, plays, uploads and downloads and shows a live spectrum.")
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION "Emulated Tessiv30 instrument
tessiv-emulator runs an emulated Tessiv30 instrument on a loopback address:
its launcher, FPGA register block and sample rings, converters, sensors,
flash and an NVMe disk over a sparse image, for trying the PC programs and
for tests without an instrument.")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python module for Tessiv30 instruments
The module tessiv searches, opens and configures Tessiv30 instruments, records
and plays files and reads recordings straight into numpy arrays.")
set(CPACK_DEBIAN_LOADER_PACKAGE_DEPENDS "tessiv-tools (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "tessiv-tools (= ${PROJECT_VERSION}), python3, python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)

# Every package carries its copyright and changelog (gzip -9n; a native package names it changelog.gz).
set(components)
foreach(entry ${packages})
  string(REPLACE "=" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  list(APPEND components ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/doc/${package}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc/${package}
    COMMAND sh -c "sed -e 's/@PACKAGE@/${package}/' -e 's/@VERSION@/${PROJECT_VERSION}/' ${CMAKE_CURRENT_SOURCE_DIR}/changelog.in | gzip -9n > ${changelog}"
    DEPENDS changelog.in VERBATIM)
  add_custom_target(tessiv_changelog_${component} ALL DEPENDS ${changelog})
  install(FILES ${changelog} copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
set(CPACK_COMPONENTS_ALL ${components})
include(CPack)
