# The Debian package of the tools around the plug-in, built from a build
# folder with
#   cpack -G DEB
# It holds the INDI driver with its description file, tarvion-host,
# tarvion-sim, and the plug-in with Tarvion.ui in a library folder of its own
# (/usr/lib/tarvion, where the programs' loader looks). Its library
# dependencies come from dpkg-shlibdeps (dpkg-dev).
include_guard(GLOBAL)
if(NOT TARVION_TOOLS OR NOT TARGET tarvion-host OR NOT TARGET tarvion-sim)
  return()
endif()

set(_tarvion_component Tools)
install(TARGETS tarvion-host tarvion-sim RUNTIME DESTINATION bin COMPONENT ${_tarvion_component})
install(TARGETS Tarvion LIBRARY DESTINATION lib/tarvion COMPONENT ${_tarvion_component})
install(FILES ${PROJECT_BINARY_DIR}/plugin/Tarvion.ui DESTINATION lib/tarvion COMPONENT ${_tarvion_component})

# Debian wants a copyright file and a compressed changelog in the package's doc folder.
set(_tarvion_doc ${PROJECT_BINARY_DIR}/packaging/doc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright ${_tarvion_doc}/copyright COPYONLY)
string(TIMESTAMP _tarvion_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(TARVION_PACKAGE_MAINTAINER "Tarvion maintainers <maintainers@tarvion.invalid>" CACHE STRING
  "Maintainer field of the Debian package")
# A native package (no Debian revision): its changelog is changelog.gz.
file(WRITE ${_tarvion_doc}/changelog
  "tarvion (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Package of the INDI driver, tarvion-host, tarvion-sim and the plug-in.\n\n"
  " -- ${TARVION_PACKAGE_MAINTAINER}  ${_tarvion_date}\n")
file(ARCHIVE_CREATE OUTPUT ${_tarvion_doc}/changelog.gz PATHS ${_tarvion_doc}/changelog
  FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
install(FILES ${_tarvion_doc}/copyright ${_tarvion_doc}/changelog.gz
  DESTINATION share/doc/tarvion COMPONENT ${_tarvion_component})

foreach(_tarvion_page indi_tarvion_telescope tarvion-host tarvion-sim)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/man/${_tarvion_page}.1 ${_tarvion_doc}/${_tarvion_page}.1 COPYONLY)
  file(ARCHIVE_CREATE OUTPUT ${_tarvion_doc}/${_tarvion_page}.1.gz PATHS ${_tarvion_doc}/${_tarvion_page}.1
    FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  install(FILES ${_tarvion_doc}/${_tarvion_page}.1.gz DESTINATION share/man/man1 COMPONENT ${_tarvion_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvion)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tarvion)
set(CPACK_PACKAGE_CONTACT "${TARVION_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "INDI driver, host and simulator for Tarvion mount controllers")
# One string: CPack would join list items with ";".
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "indi_tarvion_telescope runs a telescope mount on a Tarvion controller\n"
  "from INDI clients such as KStars/Ekos. It hosts the Tarvion mount plug-in,\n"
  "shipped in /usr/lib/tarvion, as does tarvion-host, a stand-alone program\n"
  "that drives the plug-in step by step; tarvion-sim is a simulated\n"
  "controller on a pseudo-terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL ${_tarvion_component})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The driver runs under indiserver.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS indi-bin)
include(CPack)
