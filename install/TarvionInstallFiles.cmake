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

# The program's root for one install and what named it: a --prefix at install time (the
# prefix then differs from the configured one); else a CMAKE_INSTALL_PREFIX given at
# configure time that is a program's root (it holds Resources/Common; other prefixes
# are for the tools), unless TARVION_THESKYX_ROOT was given too; else TARVION_THESKYX_ROOT.
function(tarvion_choose_root install_prefix configured_prefix configured_root root_named out_root out_from)
  if(NOT install_prefix STREQUAL configured_prefix)
    set(${out_root} "${install_prefix}" PARENT_SCOPE)
    set(${out_from} "--prefix" PARENT_SCOPE)
  elseif(NOT root_named AND IS_DIRECTORY "$ENV{DESTDIR}${configured_prefix}/Resources/Common")
    set(${out_root} "${configured_prefix}" PARENT_SCOPE)
    set(${out_from} "CMAKE_INSTALL_PREFIX" PARENT_SCOPE)
  else()
    set(${out_root} "${configured_root}" PARENT_SCOPE)
    set(${out_from} "TARVION_THESKYX_ROOT" PARENT_SCOPE)
  endif()
endfunction()

# The program keeps one plug-in folder per machine type; the library's own header
# says which it is built for: x86-64 PlugIns64, aarch64 PlugInsARM64, 32-bit ARM
# PlugInsARM32, and a macOS library PlugIns64. Empty for anything else.
function(tarvion_plugin_folder_for library out_folder out_machine)
  file(READ "${library}" _head LIMIT 20 HEX)
  set(_folder "")
  set(_machine "unknown")
  if(_head MATCHES "^7f454c46")
    # e_machine, two bytes at offset 18, in the byte order EI_DATA (offset 5) names.
    string(SUBSTRING "${_head}" 10 2 _order)
    string(SUBSTRING "${_head}" 36 4 _field)
    if(_order STREQUAL "02")
      string(SUBSTRING "${_field}" 2 2 _low)
      string(SUBSTRING "${_field}" 0 2 _high)
      set(_field "${_low}${_high}")
    endif()
    if(_field STREQUAL "3e00")
      set(_folder "PlugIns64")
      set(_machine "x86-64")
    elseif(_field STREQUAL "b700")
      set(_folder "PlugInsARM64")
      set(_machine "aarch64")
    elseif(_field STREQUAL "2800")
      set(_folder "PlugInsARM32")
      set(_machine "32-bit ARM")
    elseif(_field STREQUAL "0300")
      set(_machine "32-bit x86")
    else()
      set(_machine "ELF machine ${_field}")
    endif()
  elseif(_head MATCHES "^(cffaedfe|cefaedfe|cafebabe)")
    set(_folder "PlugIns64")
    set(_machine "macOS")
  endif()
  set(${out_folder} "${_folder}" PARENT_SCOPE)
  set(${out_machine} "${_machine}" PARENT_SCOPE)
endfunction()

# Notes in the record file that an install into root is under way ("root <folder>") and
# which folders it is about to make ("made <folder>"): root itself and each folder on
# the way to every relative path in relpaths, where missing. The uninstall
# (TarvionUninstall.cmake) removes files only below a noted root, and the noted folders
# it leaves empty. A staged install (DESTDIR, as cpack makes) is not noted.
function(tarvion_note_new_folders record root relpaths)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  set(_lines "")
  if(EXISTS "${record}")
    file(STRINGS "${record}" _lines)
  endif()
  list(APPEND _lines "root ${root}")
  set(_folders "${root}")
  foreach(_rel IN LISTS relpaths)
    set(_path "${root}")
    string(REPLACE "/" ";" _parts "${_rel}")
    foreach(_part IN LISTS _parts)
      string(APPEND _path "/${_part}")
      list(APPEND _folders "${_path}")
    endforeach()
  endforeach()
  foreach(_folder IN LISTS _folders)
    if(NOT IS_DIRECTORY "${_folder}")
      list(APPEND _lines "made ${_folder}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _lines)
  list(JOIN _lines "\n" _text)
  file(WRITE "${record}" "${_text}\n")
endfunction()

# root_from says what named the root, for the messages; record, when given, is the file
# that notes the folders the install makes (tarvion_note_new_folders).
function(tarvion_install_plugin root root_from library ui mountlist)
  string(CONCAT _how "Name the program's folder (the one that holds Resources) with --prefix <folder> at "
         "install time, or with -DCMAKE_INSTALL_PREFIX=<folder> or -DTARVION_THESKYX_ROOT=<folder> at configure time.")
  if(root STREQUAL "")
    message(FATAL_ERROR "No observatory program folder is known (${root_from} is empty). ${_how}")
  endif()
  if(NOT IS_DIRECTORY "$ENV{DESTDIR}${root}/Resources/Common")
    set(_tools "")
    if(root_from STREQUAL "--prefix")
      set(_tools " To install only the tools under that prefix, add --component Tools.")
    endif()
    message(FATAL_ERROR
      "No observatory program at \"${root}\" (from ${root_from}): it has no Resources/Common folder. ${_how}${_tools}")
  endif()
  foreach(_file "${library}" "${ui}" "${mountlist}")
    if(NOT EXISTS "${_file}")
      message(FATAL_ERROR "Missing ${_file}: build the project first.")
    endif()
  endforeach()
  tarvion_plugin_folder_for("${library}" _folder _machine)
  if(_folder STREQUAL "")
    message(FATAL_ERROR "${library} is built for ${_machine}, for which the observatory program has no "
                        "plug-in folder (x86-64, aarch64, 32-bit ARM or macOS).")
  endif()
  set(_plugins "${root}/Resources/Common/${_folder}")
  if(NOT IS_DIRECTORY "$ENV{DESTDIR}${_plugins}")
    message(FATAL_ERROR
      "The observatory program at \"${root}\" (from ${root_from}) has no Resources/Common/${_folder} "
      "folder, where a plug-in for ${_machine} goes: install a build for the machine that program runs on.")
  endif()
  if(ARGC GREATER 5)
    tarvion_note_new_folders("${ARGV5}" "${root}" "Resources/Common/${_folder}/MountPlugIns;Resources/Common/Miscellaneous Files")
  endif()
  file(INSTALL "${library}" "${ui}" DESTINATION "${_plugins}/MountPlugIns"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(INSTALL "${mountlist}" DESTINATION "${root}/Resources/Common/Miscellaneous Files"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # file(INSTALL) records what it wrote in this function's scope only; the caller's
  # scope writes install_manifest.txt.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
