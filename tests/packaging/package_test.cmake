# cmake -DCPACK=... -DCONFIG=<build>/CPackConfig.cmake -DWORK_DIR=... -DVERSION=... -DDPKG_DEB=...
#       [-DLINTIAN=...] -P package_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(COMMAND ${CPACK} --config ${CONFIG} -G DEB -B ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed:\n${out}")
endif()
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one package in ${WORK_DIR}, found ${n}: ${debs}")
endif()
set(deb ${debs})

# The files: the tools, the plug-in in its own folder, the INDI description, and nothing else.
execute_process(COMMAND ${DPKG_DEB} -c ${deb} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed")
endif()
set(expected
  ./usr/bin/indi_tarvion_telescope
  ./usr/bin/tarvion-host
  ./usr/bin/tarvion-sim
  ./usr/lib/tarvion/libTarvion.so
  ./usr/lib/tarvion/Tarvion.ui
  ./usr/share/indi/indi_tarvion.xml
  ./usr/share/doc/tarvion/copyright
  ./usr/share/doc/tarvion/changelog.gz
  ./usr/share/man/man1/indi_tarvion_telescope.1.gz
  ./usr/share/man/man1/tarvion-host.1.gz
  ./usr/share/man/man1/tarvion-sim.1.gz)
string(REGEX MATCHALL "\\./[^ \n]*[^/\n]\n" files "${listing}")
string(REPLACE "\n" "" files "${files}")
list(SORT expected)
list(SORT files)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "package files differ.\nexpected: ${expected}\nfound:    ${files}")
endif()
if(NOT listing MATCHES "-rwxr-xr-x [^\n]* \\./usr/bin/indi_tarvion_telescope\n")
  message(FATAL_ERROR "indi_tarvion_telescope is not executable:\n${listing}")
endif()

# The control fields.
function(field name out)
  execute_process(COMMAND ${DPKG_DEB} -f ${deb} ${name} OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
field(Package package)
field(Version version)
field(Depends depends)
field(Recommends recommends)
field(Maintainer maintainer)
field(Description description)
if(NOT package STREQUAL "tarvion" OR NOT version STREQUAL "${VERSION}")
  message(FATAL_ERROR "package ${package} ${version}, expected tarvion ${VERSION}")
endif()
foreach(library libindidriver1 libnova libqt5core5a liberfa1 libstdc\\+\\+6)
  if(NOT depends MATCHES "(^|, )${library}")
    message(FATAL_ERROR "Depends lacks ${library}: ${depends}")
  endif()
endforeach()
if(NOT recommends STREQUAL "indi-bin")
  message(FATAL_ERROR "Recommends: \"${recommends}\", expected indi-bin")
endif()
if(maintainer STREQUAL "" OR description STREQUAL "")
  message(FATAL_ERROR "Maintainer or Description empty")
endif()

# The packaged host finds the packaged plug-in where the package puts it.
set(root ${WORK_DIR}/root)
execute_process(COMMAND ${DPKG_DEB} -x ${deb} ${root} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x failed")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${WORK_DIR} XDG_CONFIG_HOME=${WORK_DIR}/config
    ${root}/usr/bin/tarvion-host --simulate firmware
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0 OR NOT out MATCHES "V5\\.74a")
  message(FATAL_ERROR "the packaged tarvion-host did not run the packaged plug-in (${rc}):\n${out}\n${err}")
endif()

if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --tag-display-limit 0 ${deb} OUTPUT_VARIABLE findings ERROR_VARIABLE findings)
  message(STATUS "lintian:\n${findings}")
endif()
message(STATUS "package ok: ${deb}")
