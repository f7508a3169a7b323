# Installs the plug-in into temporary observatory roots and checks what lands where.
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DINSTALL_FILES=... -DUNINSTALL=... -DMOUNTLIST=... -DSYSTEM=...
#       -DPLUGIN_FOLDER=... -DTHESKYX_ROOT=<configured root> -DTOOLS=ON|OFF -P install_test.cmake

include(${INSTALL_FILES})

# Run by the checks below in a process of its own: one install of LIBRARY into ROOT.
if(DEFINED LIBRARY)
  tarvion_install_plugin("${ROOT}" "the test" "${LIBRARY}" "${MOUNTLIST}" "${MOUNTLIST}")
  return()
endif()

set_property(GLOBAL PROPERTY tarvion_failures 0)
function(fail message)
  message(SEND_ERROR "FAILED: ${message}")
  get_property(_n GLOBAL PROPERTY tarvion_failures)
  math(EXPR _n "${_n} + 1")
  set_property(GLOBAL PROPERTY tarvion_failures ${_n})
endfunction()
function(expect_equal actual expected message)
  if(NOT "${actual}" STREQUAL "${expected}")
    fail("${message}: \"${actual}\", expected \"${expected}\"")
  endif()
endfunction()
function(expect_exists path message)
  if(NOT EXISTS "${path}")
    fail("${message}: ${path} missing")
  endif()
endfunction()
function(expect_missing path message)
  if(EXISTS "${path}")
    fail("${message}: ${path} exists")
  endif()
endfunction()

# CMake wraps long messages: compare with single spaces.
function(expect_says text needle message)
  string(REGEX REPLACE "[ \t\n]+" " " _flat "${text}")
  string(FIND "${_flat}" "${needle}" _at)
  if(_at EQUAL -1)
    fail("${message} does not say \"${needle}\": ${text}")
  endif()
endfunction()

function(mode_of file out)
  execute_process(COMMAND stat -c %a "${file}" OUTPUT_VARIABLE _mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${_mode}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
# The build's own install records (a real install's manifests) are kept aside while the
# test installs from the same build, and put back at the end.
set(_saved "${WORK_DIR}/saved-records")
file(MAKE_DIRECTORY "${_saved}")
file(GLOB _records "${BUILD_DIR}/install_manifest*.txt" "${BUILD_DIR}/install_folders.txt")
foreach(_file IN LISTS _records)
  get_filename_component(_name "${_file}" NAME)
  file(RENAME "${_file}" "${_saved}/${_name}")
endforeach()
function(clear_records)
  file(GLOB _records "${BUILD_DIR}/install_manifest*.txt" "${BUILD_DIR}/install_folders.txt")
  if(_records)
    file(REMOVE ${_records})
  endif()
endfunction()
set(_expected_line "2|Tarvion|Tarvion Mount Controller|Tarvion controller on a serial port| |libTarvion|Dravik|1|1|1|")
if(SYSTEM STREQUAL "Darwin")
  set(_library "libTarvion.dylib")
else()
  set(_library "libTarvion.so")
endif()
set(_all_folders PlugIns64 PlugInsARM64 PlugInsARM32 PlugIns)

# A root with the given plug-in folders (a comma list, or none).
function(make_root root folders)
  file(MAKE_DIRECTORY "${root}/Resources/Common")
  if(NOT folders STREQUAL "none")
    string(REPLACE "," ";" _folders "${folders}")
    foreach(_folder IN LISTS _folders)
      file(MAKE_DIRECTORY "${root}/Resources/Common/${_folder}")
    endforeach()
  endif()
endfunction()

function(run_install out_rc out_err)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" ${ARGN}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${out_rc} "${_rc}" PARENT_SCOPE)
  set(${out_err} "${_out}${_err}" PARENT_SCOPE)
endfunction()

# The folder comes from the library's machine, whatever other folders the root has:
# PLUGIN_FOLDER is what this build's target needs.
if(PLUGIN_FOLDER STREQUAL "")
  message(STATUS "no plug-in folder known for this target: the folder cases are skipped")
else()
  set(_others "${_all_folders}")
  list(REMOVE_ITEM _others "${PLUGIN_FOLDER}")
  string(REPLACE ";" "," _others "${_others}")
  set(_cases "${PLUGIN_FOLDER}" "${PLUGIN_FOLDER},${_others}" "${_others},${PLUGIN_FOLDER}")
  set(_index 0)
  foreach(_existing IN LISTS _cases)
    set(_root "${WORK_DIR}/root${_index}")
    make_root("${_root}" "${_existing}")
    run_install(_rc _log --prefix "${_root}" --component TheSkyX)
    expect_equal("${_rc}" "0" "install into a root with ${_existing} (${_log})")

    set(_plugins "${_root}/Resources/Common/${PLUGIN_FOLDER}/MountPlugIns")
    foreach(_file "${_library}" "Tarvion.ui")
      expect_exists("${_plugins}/${_file}" "${_file} in ${PLUGIN_FOLDER}/MountPlugIns (root with ${_existing})")
      if(EXISTS "${_plugins}/${_file}")
        mode_of("${_plugins}/${_file}" _mode)
        expect_equal("${_mode}" "755" "mode of ${_file}")
      endif()
    endforeach()
    foreach(_other IN LISTS _all_folders)
      if(NOT _other STREQUAL PLUGIN_FOLDER)
        expect_missing("${_root}/Resources/Common/${_other}/MountPlugIns" "stray copy in ${_other}")
      endif()
    endforeach()

    set(_list "${_root}/Resources/Common/Miscellaneous Files/mountlist Tarvion.txt")
    expect_exists("${_list}" "mountlist Tarvion.txt in Miscellaneous Files")
    if(EXISTS "${_list}")
      file(READ "${_list}" _text)
      expect_equal("${_text}" "${_expected_line}\n" "hardware-list file")
    endif()

    # The compiled library is the one installed.
    if(EXISTS "${_plugins}/${_library}")
      file(SHA256 "${_plugins}/${_library}" _installed)
      file(SHA256 "${BUILD_DIR}/plugin/${_library}" _built)
      expect_equal("${_installed}" "${_built}" "checksum of the installed library")
    endif()
    math(EXPR _index "${_index} + 1")
  endforeach()

  # Every other folder but not this one's: refused, naming the folder, nothing written.
  set(_root "${WORK_DIR}/root-without-${PLUGIN_FOLDER}")
  make_root("${_root}" "${_others}")
  run_install(_rc _log --prefix "${_root}" --component TheSkyX)
  if(_rc EQUAL 0)
    fail("install into a root without ${PLUGIN_FOLDER} succeeded")
  endif()
  expect_says("${_log}" "has no Resources/Common/${PLUGIN_FOLDER} folder" "the refusal")
  foreach(_other ${_all_folders} "Miscellaneous Files")
    expect_missing("${_root}/Resources/Common/${_other}/MountPlugIns" "install into a root without ${PLUGIN_FOLDER}")
  endforeach()
  expect_missing("${_root}/Resources/Common/Miscellaneous Files" "install into a root without ${PLUGIN_FOLDER}")

  # The install manifest lists what was written, so that the usual uninstall removes it all.
  set(_root "${WORK_DIR}/root-manifest")
  make_root("${_root}" "${PLUGIN_FOLDER}")
  set(_manifest_file "${BUILD_DIR}/install_manifest_TheSkyX.txt")
  file(REMOVE "${_manifest_file}")
  run_install(_rc _log --prefix "${_root}" --component TheSkyX)
  expect_equal("${_rc}" "0" "install for the manifest (${_log})")
  set(_written
    "${_root}/Resources/Common/${PLUGIN_FOLDER}/MountPlugIns/${_library}"
    "${_root}/Resources/Common/${PLUGIN_FOLDER}/MountPlugIns/Tarvion.ui"
    "${_root}/Resources/Common/Miscellaneous Files/mountlist Tarvion.txt")
  set(_manifest "")
  if(EXISTS "${_manifest_file}")
    file(STRINGS "${_manifest_file}" _manifest)
  endif()
  list(SORT _manifest)
  set(_sorted "${_written}")
  list(SORT _sorted)
  expect_equal("${_manifest}" "${_sorted}" "install_manifest_TheSkyX.txt")
  execute_process(COMMAND tr "\\n" "\\0" INPUT_FILE "${_manifest_file}"
                  COMMAND xargs -0 rm RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  expect_equal("${_rc}" "0" "uninstall from install_manifest_TheSkyX.txt (${_err})")
  foreach(_file IN LISTS _written)
    expect_missing("${_file}" "after the uninstall")
  endforeach()
endif()

# A root that is not the observatory program's: refused with what named it and how to
# name the right one, nothing written.
set(_bad "${WORK_DIR}/not-a-root")
file(MAKE_DIRECTORY "${_bad}")
run_install(_rc _log --prefix "${_bad}" --component TheSkyX)
if(_rc EQUAL 0)
  fail("install into a folder without Resources/Common succeeded")
endif()
expect_missing("${_bad}/Resources" "install into a bad root")
foreach(_hint "\"${_bad}\" (from --prefix)" "-DTARVION_THESKYX_ROOT=" "-DCMAKE_INSTALL_PREFIX=")
  expect_says("${_log}" "${_hint}" "the refusal of a root without Resources/Common")
endforeach()

# The machine is read from the library itself. Each case: the first 20 bytes of
# a library (octal escapes for printf), and its folder ("" for none).
set(_elf64 "\\177ELF\\002\\001\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\003\\000")
set(_elf32 "\\177ELF\\001\\001\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\003\\000")
set(_headers
  "${_elf64}\\076\\000|PlugIns64"
  "${_elf64}\\267\\000|PlugInsARM64"
  "${_elf32}\\050\\000|PlugInsARM32"
  "${_elf32}\\003\\000|"
  "\\177ELF\\001\\002\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\003\\000\\050|PlugInsARM32"
  "\\317\\372\\355\\376\\014\\000\\000\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000|PlugIns64"
  "#!/bin/sh\\necho not a library\\n|")
set(_index 0)
foreach(_case IN LISTS _headers)
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _bytes)
  list(LENGTH _parts _n)
  set(_expected "")
  if(_n GREATER 1)
    list(GET _parts 1 _expected)
  endif()
  set(_fake "${WORK_DIR}/fake${_index}.so")
  execute_process(COMMAND printf "${_bytes}" OUTPUT_FILE "${_fake}")
  tarvion_plugin_folder_for("${_fake}" _folder _machine)
  expect_equal("${_folder}" "${_expected}" "folder for header ${_index} (${_machine})")
  math(EXPR _index "${_index} + 1")
endforeach()

# A library for no machine the program knows is refused with its machine named.
set(_root "${WORK_DIR}/root-i386")
make_root("${_root}" "PlugIns64,PlugIns")
execute_process(COMMAND printf "${_elf32}\\003\\000" OUTPUT_FILE "${WORK_DIR}/i386.so")
execute_process(COMMAND ${CMAKE_COMMAND} -DINSTALL_FILES=${INSTALL_FILES} -DROOT=${_root}
                "-DLIBRARY=${WORK_DIR}/i386.so" "-DMOUNTLIST=${MOUNTLIST}" -P "${CMAKE_CURRENT_LIST_FILE}"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(_rc EQUAL 0)
  fail("a 32-bit x86 library was installed")
endif()
expect_says("${_err}" "is built for 32-bit x86" "the refusal of a 32-bit x86 library")
expect_missing("${_root}/Resources/Common/PlugIns/MountPlugIns" "a 32-bit x86 library installed")
expect_missing("${_root}/Resources/Common/PlugIns64/MountPlugIns" "a 32-bit x86 library installed")

# Which root: a --prefix at install time; else a configured CMAKE_INSTALL_PREFIX that is
# a program's root, unless TARVION_THESKYX_ROOT was named too; else TARVION_THESKYX_ROOT.
# Each case: install prefix, configured prefix, configured root, root named, root, from;
# R is a program's root, T another, P a prefix for the tools.
set(_R "${WORK_DIR}/choose/R")
set(_T "${WORK_DIR}/choose/T")
set(_P "${WORK_DIR}/choose/P")
make_root("${_R}" none)
make_root("${_T}" none)
file(MAKE_DIRECTORY "${_P}")
set(_roots
  "P|P|T|OFF|T|TARVION_THESKYX_ROOT"
  "R|P|T|OFF|R|--prefix"
  "R|R|T|OFF|R|CMAKE_INSTALL_PREFIX"
  "P|R|T|OFF|P|--prefix"
  "R|R|T|ON|T|TARVION_THESKYX_ROOT"
  "P|P|R|ON|R|TARVION_THESKYX_ROOT")
foreach(_case IN LISTS _roots)
  string(REPLACE "|" ";" _c "${_case}")
  set(_v "")
  foreach(_item IN LISTS _c)
    if(_item MATCHES "^[RTP]$")
      set(_item "${_${_item}}")
    endif()
    list(APPEND _v "${_item}")
  endforeach()
  list(GET _v 0 _install)
  list(GET _v 1 _configured)
  list(GET _v 2 _configured_root)
  list(GET _v 3 _root_named)
  list(GET _v 4 _want_root)
  list(GET _v 5 _want_from)
  tarvion_choose_root("${_install}" "${_configured}" "${_configured_root}" ${_root_named} _got_root _got_from)
  expect_equal("${_got_root} from ${_got_from}" "${_want_root} from ${_want_from}" "root for ${_case}")
endforeach()

# The default root: the path the program records, else ~/TheSkyX on Linux.
set(_home "${WORK_DIR}/home")
set(_path_dir "${_home}/Library/Application Support/Software Bisque/TheSkyX Professional Edition")
tarvion_find_theskyx_root("${_home}" "Linux" _found)
expect_equal("${_found}" "${_home}/TheSkyX" "Linux default root without the path file")
tarvion_find_theskyx_root("${_home}" "Darwin" _found)
expect_equal("${_found}" "" "macOS default root without the path file")
file(MAKE_DIRECTORY "${_path_dir}")
file(WRITE "${_path_dir}/TheSkyXInstallPath.txt" "/Applications/Observatory/Contents  \n")
foreach(_system Linux Darwin)
  tarvion_find_theskyx_root("${_home}" "${_system}" _found)
  expect_equal("${_found}" "/Applications/Observatory/Contents" "${_system} root from the path file")
endforeach()

# Every file and folder below a folder, relative to it, sorted.
function(tree_of dir out)
  file(GLOB_RECURSE _all LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
  list(SORT _all)
  set(${out} "${_all}" PARENT_SCOPE)
endfunction()

function(run_uninstall out_rc out_log)
  execute_process(COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${BUILD_DIR} -P "${UNINSTALL}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${out_rc} "${_rc}" PARENT_SCOPE)
  set(${out_log} "${_out}${_err}" PARENT_SCOPE)
endfunction()

if(NOT PLUGIN_FOLDER STREQUAL "")
  set(_plugin_files
    "Resources/Common/${PLUGIN_FOLDER}/MountPlugIns"
    "Resources/Common/${PLUGIN_FOLDER}/MountPlugIns/${_library}"
    "Resources/Common/${PLUGIN_FOLDER}/MountPlugIns/Tarvion.ui"
    "Resources/Common/Miscellaneous Files"
    "Resources/Common/Miscellaneous Files/mountlist Tarvion.txt")

  # A plain install with --prefix, as a user without root runs it: the plug-in's files
  # and nothing else (no tools, no bin/, lib/ or share/); the uninstall takes everything
  # back out, the folders it made too, and leaves what was there before.
  clear_records()
  set(_root "${WORK_DIR}/plain")
  make_root("${_root}" "${PLUGIN_FOLDER},PlugIns")
  file(WRITE "${_root}/Resources/Common/PlugIns/other-driver.so" "")
  tree_of("${_root}" _before)
  run_install(_rc _log --prefix "${_root}")
  expect_equal("${_rc}" "0" "cmake --install --prefix (${_log})")
  tree_of("${_root}" _after)
  set(_expected ${_before} ${_plugin_files})
  list(SORT _expected)
  expect_equal("${_after}" "${_expected}" "what cmake --install --prefix put into the program's folder")
  run_uninstall(_rc _log)
  expect_equal("${_rc}" "0" "uninstall (${_log})")
  tree_of("${_root}" _after)
  expect_equal("${_after}" "${_before}" "the program's folder after the uninstall")
  file(GLOB _left "${BUILD_DIR}/install_manifest*.txt" "${BUILD_DIR}/install_folders.txt")
  expect_equal("${_left}" "" "the install records after the uninstall")

  # The plain install without --prefix goes to the configured root (~/TheSkyX) and
  # nowhere else: staged under DESTDIR, everything it wrote is there.
  clear_records()
  set(_stage "${WORK_DIR}/stage")
  make_root("${_stage}${THESKYX_ROOT}" "${PLUGIN_FOLDER}")
  tree_of("${_stage}" _before)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${_stage}" ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  expect_equal("${_rc}" "0" "cmake --install into the configured root (${_out}${_err})")
  tree_of("${_stage}" _after)
  string(REGEX REPLACE "^/" "" _rel_root "${THESKYX_ROOT}")
  set(_expected ${_before})
  foreach(_file IN LISTS _plugin_files)
    list(APPEND _expected "${_rel_root}/${_file}")
  endforeach()
  list(SORT _expected)
  expect_equal("${_after}" "${_expected}" "what cmake --install put below DESTDIR")
  clear_records()

  # The tools are their own step, into a prefix of their own; the uninstall leaves
  # no folder of that prefix behind when the install made it.
  if(TOOLS)
    set(_prefix "${WORK_DIR}/tools/local")
    file(MAKE_DIRECTORY "${WORK_DIR}/tools")
    run_install(_rc _log --component Tools --prefix "${_prefix}")
    expect_equal("${_rc}" "0" "cmake --install --component Tools (${_log})")
    foreach(_file bin/tarvion-host bin/tarvion-sim "lib/tarvion/${_library}" lib/tarvion/Tarvion.ui
                  share/doc/tarvion/copyright share/man/man1/tarvion-host.1.gz)
      expect_exists("${_prefix}/${_file}" "the tools' install")
    endforeach()
    expect_missing("${_prefix}/Resources" "the tools' install")
    run_uninstall(_rc _log)
    expect_equal("${_rc}" "0" "uninstall of the tools (${_log})")
    expect_missing("${_prefix}" "the tools' prefix after the uninstall")
    expect_exists("${WORK_DIR}/tools" "the folder that was there before the tools' install")
    clear_records()
  endif()
endif()

# Nothing from this test is left as the build's install record; the build's own come back.
clear_records()
file(GLOB _records "${_saved}/*")
foreach(_file IN LISTS _records)
  get_filename_component(_name "${_file}" NAME)
  file(RENAME "${_file}" "${BUILD_DIR}/${_name}")
endforeach()

get_property(_failures GLOBAL PROPERTY tarvion_failures)
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} install check(s) failed")
endif()
message(STATUS "install checks passed")
