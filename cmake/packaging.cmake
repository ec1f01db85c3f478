# The packages, made by CPack from what `cmake --install` puts in place:
#   cpack -G DEB  in the release build: virudi_<version>_amd64.deb, both programs, their
#                 manual pages, the desktop entry and icons, the copyright and changelog;
#   cpack -G ZIP  in the Windows build: virudi-<version>-win64.zip, both programs, the Qt
#                 DLLs and plugins the window needs, the C++ runtime, the README, the licence
#                 and the notices of what it includes.
# scripts/package.sh makes and checks both.
set(CPACK_PACKAGE_VENDOR "Devizud")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove duplicate records from a question|answer base")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # With the window: virudi-<version>-win64.zip; without it, the command line alone.
  if(VIRUDI_GUI)
    set(CPACK_PACKAGE_NAME virudi)
  else()
    set(CPACK_PACKAGE_NAME virudi-dedup)
  endif()
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME virudi)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # virudi_<version>_<architecture>.deb
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Virudi developers <virudi@devizud.org>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # What the programs need, worked out by dpkg-shlibdeps from the binaries themselves.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The long description under the summary; CPack indents it and marks its empty line.
  file(READ ${PROJECT_SOURCE_DIR}/packaging/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
  string(STRIP "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
endif()
include(CPack)
