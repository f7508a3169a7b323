# The tools' install and the Debian package built from it. The component Tools,
# installed only when named, as in
#   cmake --install <build> --component Tools --prefix ~/.local
# or packaged with
#   cpack -G DEB
# holds the INDI driver with its description file, tarvion-host, tarvion-sim, their
# manual pages, and the plug-in with Tarvion.ui in a library folder of its own
# (<prefix>/lib/tarvion, where the programs' loader looks). A plain cmake --install
# puts the plug-in into the observatory program and nothing else
# (install/TarvionInstall.cmake). The package's library dependencies come from
# dpkg-shlibdeps (dpkg-dev). Every install rule of the tools is here, after the one
# that notes the folders the install makes, so that the uninstall removes those too.
include_guard(GLOBAL)
if(NOT TARVION_TOOLS OR NOT TARGET tarvion-host OR NOT TARGET tarvion-sim)
  return()
endif()

set(_tarvion_component Tools)
set(_tarvion_tools_folders bin lib/tarvion share/indi share/doc/tarvion share/man/man1)
if(TARGET tarvion-alpaca OR TARGET indi_tarvion_telescope)
  list(APPEND _tarvion_tools_folders lib/systemd/system)
endif()
install(CODE "
  include([[${PROJECT_SOURCE_DIR}/install/TarvionInstallFiles.cmake]])
  tarvion_note_new_folders([[${PROJECT_BINARY_DIR}/install_folders.txt]] \"\${CMAKE_INSTALL_PREFIX}\"
    [[${_tarvion_tools_folders}]])
" COMPONENT ${_tarvion_component} EXCLUDE_FROM_ALL)
install(TARGETS tarvion-host tarvion-sim RUNTIME DESTINATION bin COMPONENT ${_tarvion_component} EXCLUDE_FROM_ALL)
install(TARGETS Tarvion LIBRARY DESTINATION lib/tarvion COMPONENT ${_tarvion_component} EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/plugin/Tarvion.ui DESTINATION lib/tarvion COMPONENT ${_tarvion_component}
  EXCLUDE_FROM_ALL)
# A systemd unit, installed but not enabled, written at install time so that ExecStart
# names the prefix installed into (the package's /usr, or --prefix).
function(tarvion_install_unit source)
  get_filename_component(_name "${source}" NAME_WLE)
  set(_unit ${PROJECT_BINARY_DIR}/units/${_name})
  install(CODE "
    file(READ [[${source}]] _text)
    string(REPLACE @PREFIX@ \"\${CMAKE_INSTALL_PREFIX}\" _text \"\${_text}\")
    file(WRITE [[${_unit}]] \"\${_text}\")
  " COMPONENT ${_tarvion_component} EXCLUDE_FROM_ALL)
  install(FILES ${_unit} DESTINATION lib/systemd/system COMPONENT ${_tarvion_component} EXCLUDE_FROM_ALL)
endfunction()

if(TARGET indi_tarvion_telescope)
  install(TARGETS indi_tarvion_telescope RUNTIME DESTINATION bin COMPONENT ${_tarvion_component} EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/indi/indi_tarvion.xml DESTINATION share/indi COMPONENT ${_tarvion_component}
    EXCLUDE_FROM_ALL)
  # indiserver with this driver, for a computer without a desktop beside the mount.
  tarvion_install_unit(${PROJECT_SOURCE_DIR}/indi/tarvion-indiserver.service.in)
endif()

if(TARGET tarvion-alpaca)
  install(TARGETS tarvion-alpaca RUNTIME DESTINATION bin COMPONENT ${_tarvion_component} EXCLUDE_FROM_ALL)
  tarvion_install_unit(${PROJECT_SOURCE_DIR}/alpaca/tarvion-alpaca.service.in)
endif()

# Debian wants a copyright file and a compressed changelog in the package's doc folder.
set(_tarvion_doc ${PROJECT_BINARY_DIR}/packaging/doc)
# The copyright file's holder and licence text come from LICENSE, in Debian's
# machine-readable form (text lines indented by one space, blank lines " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _tarvion_license)
string(STRIP "${_tarvion_license}" _tarvion_license)
string(REPLACE "\n" ";" _tarvion_license_lines "${_tarvion_license}")
set(TARVION_LICENSE_TEXT "")
set(_tarvion_in_text OFF)
foreach(_line IN LISTS _tarvion_license_lines)
  if(_line MATCHES "^Copyright \\(c\\) (.*)$")
    set(TARVION_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
    set(_tarvion_in_text ON)
  elseif(_tarvion_in_text AND _line STREQUAL "" AND TARVION_LICENSE_TEXT STREQUAL "")
    # The blank line after the copyright line.
  elseif(_tarvion_in_text)
    if(_line STREQUAL "")
      set(_line ".")
    endif()
    string(APPEND TARVION_LICENSE_TEXT " ${_line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" TARVION_LICENSE_TEXT "${TARVION_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright ${_tarvion_doc}/copyright @ONLY)
set(TARVION_PACKAGE_MAINTAINER "Tarvion maintainers <maintainers@tarvion.invalid>" CACHE STRING
  "Maintainer field of the Debian package")
# A native package (no Debian revision): its changelog is changelog.gz, with the
# build's version, remade when the version changes.
add_custom_target(tarvion_package_changelog ALL
  COMMAND ${CMAKE_COMMAND} -DVERSION_FILE=${TARVION_VERSION_FILE} -DOUTPUT_DIR=${_tarvion_doc}
    "-DMAINTAINER=${TARVION_PACKAGE_MAINTAINER}" -P ${CMAKE_CURRENT_LIST_DIR}/tarvion_changelog.cmake
  BYPRODUCTS ${_tarvion_doc}/changelog.gz
  VERBATIM)
add_dependencies(tarvion_package_changelog tarvion_version_stamp)
install(FILES ${_tarvion_doc}/copyright ${_tarvion_doc}/changelog.gz
  DESTINATION share/doc/tarvion COMPONENT ${_tarvion_component} EXCLUDE_FROM_ALL)

set(_tarvion_pages indi_tarvion_telescope tarvion-host tarvion-sim)
if(TARGET tarvion-alpaca)
  list(APPEND _tarvion_pages tarvion-alpaca)
endif()
foreach(_tarvion_page ${_tarvion_pages})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/man/${_tarvion_page}.1 ${_tarvion_doc}/${_tarvion_page}.1 COPYONLY)
  # Without a time stamp in the gzip header (-n), as Debian wants.
  execute_process(COMMAND gzip -9nc ${_tarvion_doc}/${_tarvion_page}.1 OUTPUT_FILE ${_tarvion_doc}/${_tarvion_page}.1.gz
    COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${_tarvion_doc}/${_tarvion_page}.1.gz DESTINATION share/man/man1 COMPONENT ${_tarvion_component}
    EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvion)
# The version of the last build, read when cpack runs (see cmake/TarvionVersion.cmake).
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/TarvionCPackProject.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/TarvionCPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/TarvionCPackProject.cmake)
# CPack adds ldconfig calls for any library under /usr/lib; the plug-in is loaded by
# path only, so the package goes without them.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/tarvion_drop_ldconfig.cmake)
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
if(TARGET tarvion-alpaca)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n"
    "tarvion-alpaca serves the mount to ASCOM Alpaca clients over HTTP.")
endif()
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
