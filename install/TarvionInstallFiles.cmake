# Where the plug-in goes inside the observatory program, and the copy itself.
# Runs at install time (cmake --install) and in the install test.
include_guard(GLOBAL)

# The program's root folder: the path in TheSkyXInstallPath.txt, or ~/TheSkyX on Linux.
function(tarvion_find_theskyx_root home system out)
  set(_root "")
  set(_path_file
    "${home}/Library/Application Support/Software Bisque/TheSkyX Professional Edition/TheSkyXInstallPath.txt")
  if(EXISTS "${_path_file}")
    file(STRINGS "${_path_file}" _lines LIMIT_COUNT 1)
    if(_lines)
      list(GET _lines 0 _first)
      string(STRIP "${_first}" _root)
    endif()
  endif()
  if(_root STREQUAL "" AND system STREQUAL "Linux")
    set(_root "${home}/TheSkyX")
  endif()
  set(${out} "${_root}" PARENT_SCOPE)
endfunction()

# Mount plug-ins live in Resources/Common/PlugIns64/MountPlugIns; on Linux in the
# first of PlugIns64, PlugInsARM64, PlugInsARM32 and PlugIns that exists.
function(tarvion_plugin_folder root system out)
  set(_common "${root}/Resources/Common")
  set(_folder "PlugIns64")
  if(system STREQUAL "Linux")
    foreach(_candidate PlugIns64 PlugInsARM64 PlugInsARM32 PlugIns)
      if(IS_DIRECTORY "$ENV{DESTDIR}${_common}/${_candidate}")
        set(_folder "${_candidate}")
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${_common}/${_folder}/MountPlugIns" PARENT_SCOPE)
endfunction()

function(tarvion_install_plugin root library ui mountlist system)
  if(root STREQUAL "" OR NOT IS_DIRECTORY "$ENV{DESTDIR}${root}/Resources/Common")
    message(FATAL_ERROR
      "No observatory program at \"${root}\" (it has no Resources/Common folder). Configure with "
      "-DTARVION_THESKYX_ROOT=<its folder>, or install with --prefix <its folder>.")
  endif()
  foreach(_file "${library}" "${ui}" "${mountlist}")
    if(NOT EXISTS "${_file}")
      message(FATAL_ERROR "Missing ${_file}: build the project first.")
    endif()
  endforeach()
  tarvion_plugin_folder("${root}" "${system}" _plugins)
  file(INSTALL "${library}" "${ui}" DESTINATION "${_plugins}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(INSTALL "${mountlist}" DESTINATION "${root}/Resources/Common/Miscellaneous Files"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
