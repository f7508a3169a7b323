# cmake --install puts the plug-in into the observatory program:
#   cmake --install <build>                  into TARVION_THESKYX_ROOT
#   cmake --install <build> --prefix <root>  into <root>, for this install only
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/TarvionInstallFiles.cmake)

tarvion_find_theskyx_root("$ENV{HOME}" "${CMAKE_SYSTEM_NAME}" _tarvion_default_root)
set(TARVION_THESKYX_ROOT "${_tarvion_default_root}" CACHE PATH
  "Root folder of the observatory program that cmake --install puts the plug-in into")

# A --prefix given at install time differs from the configured one: it names the root.
install(CODE "
  set(_tarvion_root [[${TARVION_THESKYX_ROOT}]])
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL [[${CMAKE_INSTALL_PREFIX}]])
    set(_tarvion_root \"\${CMAKE_INSTALL_PREFIX}\")
  endif()
  include([[${CMAKE_CURRENT_LIST_DIR}/TarvionInstallFiles.cmake]])
  tarvion_install_plugin(\"\${_tarvion_root}\" [[$<TARGET_FILE:Tarvion>]]
    [[${PROJECT_BINARY_DIR}/plugin/Tarvion.ui]] [[${CMAKE_CURRENT_LIST_DIR}/mountlist Tarvion.txt]]
    [[${CMAKE_SYSTEM_NAME}]])
" COMPONENT TheSkyX)
