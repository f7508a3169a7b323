# cmake -DCPACK=... -DCONFIG=<build>/CPackConfig.cmake -DWORK_DIR=... -DVERSION=<project version>
#       -DVERSION_FILE=<build>/generated/version.txt -DLICENSE=<source>/LICENSE -DDPKG_DEB=...
#       -DARCH=<Debian architecture> [-DLINTIAN=... -DLINTIAN_STRICT=ON|OFF]
#       [-DROOT_PROOF=ON -DPYTHON=... -DROOT_SCRIPT=package_root.py -DDEBS=<download folder>
#        -DQEMU=... -DCROSS=ON|OFF -DINDISERVER=...] [-DSYSTEMD_ANALYZE=...] -P package_test.cmake
# With ROOT_PROOF the package is unpacked into a root of its architecture made of the
# closure of its Depends (package_root.py), which also runs its programs there under QEMU;
# with CROSS the checks below run the packaged programs from that root under QEMU too.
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
if(ALPACA)
  list(APPEND expected ./usr/bin/tarvion-alpaca ./usr/lib/systemd/system/tarvion-alpaca.service
    ./usr/share/man/man1/tarvion-alpaca.1.gz)
endif()
list(APPEND expected ./usr/lib/systemd/system/tarvion-indiserver.service)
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
field(Architecture architecture)
field(Version version)
field(Depends depends)
field(Recommends recommends)
field(Maintainer maintainer)
field(Description description)
# The project's version with the build's suffix, so that a rebuild is a newer package.
file(STRINGS ${VERSION_FILE} build_version LIMIT_COUNT 1)
string(REPLACE "." "\\." version_prefix "${VERSION}")
if(NOT package STREQUAL "tarvion" OR NOT version STREQUAL "${build_version}"
   OR NOT version MATCHES "^${version_prefix}(\\+git[0-9]+\\.[0-9a-f]+(\\.dirty[0-9]+)?)?$")
  message(FATAL_ERROR "package ${package} ${version}, expected tarvion ${build_version} (${VERSION}+git...)")
endif()
if(NOT deb MATCHES "/tarvion_${version_prefix}[^/]*_${ARCH}\\.deb$")
  message(FATAL_ERROR "package file ${deb} is not named after its version and architecture ${ARCH}")
endif()
if(NOT architecture STREQUAL ARCH)
  message(FATAL_ERROR "Architecture: \"${architecture}\", expected ${ARCH}")
endif()

# No maintainer scripts: the plug-in is loaded by path, ldconfig has nothing to do for it.
execute_process(COMMAND ${DPKG_DEB} -I ${deb} OUTPUT_VARIABLE info)
if(info MATCHES "(postinst|postrm|preinst|prerm)")
  message(FATAL_ERROR "the package has maintainer scripts:\n${info}")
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

set(run_prefix "")
if(ROOT_PROOF)
  # Installed into a root of its own architecture, made of Debian's packages alone.
  set(root ${WORK_DIR}/target-root)
  execute_process(COMMAND ${PYTHON} ${ROOT_SCRIPT} ${deb} ${ARCH} ${root} ${DEBS} ${QEMU} ${INDISERVER}
    RESULT_VARIABLE rc TIMEOUT 1200)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the package did not install and run in a root of ${ARCH} packages (${rc})")
  endif()
  if(CROSS)
    set(run_prefix ${QEMU} -L ${root})
  endif()
elseif(CROSS)
  message(FATAL_ERROR "a package for ${ARCH} is only run in a root of its architecture (ROOT_PROOF)")
else()
  set(root ${WORK_DIR}/root)
  execute_process(COMMAND ${DPKG_DEB} -x ${deb} ${root} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -x failed")
  endif()
endif()
# The packaged host finds the packaged plug-in where the package puts it.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${WORK_DIR} XDG_CONFIG_HOME=${WORK_DIR}/config
    ${run_prefix} ${root}/usr/bin/tarvion-host --simulate firmware
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc EQUAL 0 OR NOT out MATCHES "V5\\.74a")
  message(FATAL_ERROR "the packaged tarvion-host did not run the packaged plug-in (${rc}):\n${out}\n${err}")
endif()

# The units start the packaged programs; systemd's own check finds nothing in them, with
# their programs' paths into the unpacked package (ExecStart must name a program there).
set(units tarvion-indiserver)
if(ALPACA)
  list(APPEND units tarvion-alpaca)
endif()
set(start_tarvion-alpaca "\nExecStart=/usr/bin/tarvion-alpaca ")
set(start_tarvion-indiserver "\nExecStart=indiserver [^\n]* /usr/bin/indi_tarvion_telescope\n")
file(MAKE_DIRECTORY ${WORK_DIR}/units)
foreach(unit ${units})
  file(READ ${root}/usr/lib/systemd/system/${unit}.service text)
  if(NOT text MATCHES "${start_${unit}}" OR text MATCHES "@PREFIX@")
    message(FATAL_ERROR "${unit}.service does not start the packaged program:\n${text}")
  endif()
  if(NOT text MATCHES "\n\\[Install\\]\nWantedBy=multi-user.target\n")
    message(FATAL_ERROR "${unit}.service cannot be enabled for multi-user.target:\n${text}")
  endif()
  string(REPLACE "/usr/bin/" "${root}/usr/bin/" text "${text}")
  file(WRITE ${WORK_DIR}/units/${unit}.service "${text}")
endforeach()
if(SYSTEMD_ANALYZE)
  list(TRANSFORM units APPEND .service)
  list(TRANSFORM units PREPEND ${WORK_DIR}/units/)
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${units}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify (${rc}):\n${out}")
  endif()
  message(STATUS "systemd-analyze verify: the units are clean")
else()
  message(STATUS "no systemd-analyze (systemd): the units' syntax is not verified")
endif()

# The licence: MIT with LICENSE's holder and text, machine-readable, and every packaged
# program names it in its --version.
file(READ ${root}/usr/share/doc/tarvion/copyright copyright)
file(STRINGS ${LICENSE} holder REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) " "" holder "${holder}")
if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
   OR NOT copyright MATCHES "\nCopyright: ${holder}\nLicense: MIT\n"
   OR NOT copyright MATCHES "\n\nLicense: MIT\n Permission is hereby granted, free of charge,"
   OR NOT copyright MATCHES "\n SOFTWARE\\.\n?$")
  message(FATAL_ERROR "the copyright file does not give the MIT licence of ${holder}:\n${copyright}")
endif()
set(programs indi_tarvion_telescope tarvion-host tarvion-sim)
if(ALPACA)
  list(APPEND programs tarvion-alpaca)
endif()
foreach(program ${programs})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env HOME=${WORK_DIR} XDG_CONFIG_HOME=${WORK_DIR}/config
      XDG_STATE_HOME=${WORK_DIR}/state ${run_prefix} ${root}/usr/bin/${program} --version
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  string(FIND "${out}" "${program} ${version}\n" at)
  if(NOT rc EQUAL 0 OR NOT at EQUAL 0
     OR NOT out MATCHES "\nCopyright \\(C\\) ${holder}\\.\nLicense MIT: ")
    message(FATAL_ERROR "${program} --version (${rc}) does not name version ${version} and the MIT licence:\n${out}${err}")
  endif()
endforeach()

# A clean lintian: no error and no warning (LINTIAN_STRICT: a build made as Debian builds).
if(NOT LINTIAN AND LINTIAN_STRICT)
  message(FATAL_ERROR "no lintian (package lintian) to check the package with")
endif()
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --tag-display-limit 0 ${deb} OUTPUT_VARIABLE findings ERROR_VARIABLE findings)
  string(REGEX REPLACE "[^\n]*running with root privileges is not recommended![^\n]*\n?" "" findings "${findings}")
  string(STRIP "${findings}" findings)
  if(findings STREQUAL "")
    message(STATUS "lintian: no findings")
  elseif(LINTIAN_STRICT)
    message(FATAL_ERROR "lintian:\n${findings}")
  else()
    message(STATUS "lintian (a build not hardened as Debian builds, so not judged):\n${findings}")
  endif()
endif()
field(Installed-Size installed_size)
file(SIZE ${deb} deb_size)
message(STATUS "package ok: ${deb}\n  ${deb_size} bytes, Installed-Size ${installed_size} KiB\n  Depends: ${depends}")
