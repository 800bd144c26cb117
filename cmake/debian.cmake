# The Debian package of what install() puts under /usr:
#
#   cpack -G DEB          (in the build folder)
#
# writes conveyor-plc_<version>_<architecture>.deb: the library, its header,
# the CMake and pkg-config files, the variable list and the host program as
# the plc command. Its dependencies are those dpkg-shlibdeps finds for the
# library (from dpkg-dev), and python3 for the host program.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME conveyor-plc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Conveyor PLC application library with its runtime, and its host program")
set(CPACK_PACKAGE_DESCRIPTION
  "A small IEC 61131-3 conveyor application built with its runtime into one shared library that a host process loads and drives through plain-C exports; with the public header, CMake and pkg-config files, the list of debuggable variables, and the host program plc.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Conveyor PLC developers <conveyor-plc@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
# The same files as the packages of debian/, split there: one or the other.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "libconveyor-plc1, libconveyor-plc-dev, conveyor-plcd, conveyor-plc-host")
set(CPACK_DEBIAN_PACKAGE_REPLACES "${CPACK_DEBIAN_PACKAGE_CONFLICTS}")
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
