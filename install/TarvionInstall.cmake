# cmake --install puts the plug-in into the observatory program, and nothing else (the
# tools are the component Tools, installed only when named: packaging/TarvionPackage.cmake):
#   cmake --install <build>                  into the configured root (below)
#   cmake --install <build> --prefix <root>  into <root>, for this install only
# The configured root is CMAKE_INSTALL_PREFIX when it is a program's root (the INDI
# driver and the tools install under any other), else TARVION_THESKYX_ROOT (by default
# ~/TheSkyX or the path the program records).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/TarvionInstallFiles.cmake)

tarvion_find_theskyx_root("$ENV{HOME}" "${CMAKE_SYSTEM_NAME}" _tarvion_default_root)
set(TARVION_THESKYX_ROOT "${_tarvion_default_root}" CACHE PATH
  "Root folder of the observatory program that cmake --install puts the plug-in into")

set(_tarvion_root_named OFF)
if(NOT TARVION_THESKYX_ROOT STREQUAL _tarvion_default_root)
  set(_tarvion_root_named ON)
endif()

install(CODE "
  include([[${CMAKE_CURRENT_LIST_DIR}/TarvionInstallFiles.cmake]])
  tarvion_choose_root(\"\${CMAKE_INSTALL_PREFIX}\" [[${CMAKE_INSTALL_PREFIX}]] [[${TARVION_THESKYX_ROOT}]]
    ${_tarvion_root_named} _tarvion_root _tarvion_root_from)
  tarvion_install_plugin(\"\${_tarvion_root}\" \"\${_tarvion_root_from}\" [[$<TARGET_FILE:Tarvion>]]
    [[${PROJECT_BINARY_DIR}/plugin/Tarvion.ui]] [[${CMAKE_CURRENT_LIST_DIR}/mountlist Tarvion.txt]]
    [[${PROJECT_BINARY_DIR}/install_folders.txt]])
" COMPONENT TheSkyX)

# cmake --build <build> --target uninstall: removes what the build's installs listed in
# their manifests, and the folders they made that are empty then.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/TarvionUninstall.cmake
  VERBATIM)
