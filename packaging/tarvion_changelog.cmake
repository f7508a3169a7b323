# cmake -DVERSION_FILE=<build>/generated/version.txt -DOUTPUT_DIR=... -DMAINTAINER=... -P tarvion_changelog.cmake
# The package's changelog.gz for the build's version (version.txt: the version, then
# the commit's date), written only when its text changes.
file(STRINGS "${VERSION_FILE}" _lines)
list(GET _lines 0 _version)
list(GET _lines 1 _date)
string(CONCAT _text "tarvion (${_version}) unstable; urgency=medium\n\n"
  "  * Package of the INDI driver, tarvion-host, tarvion-sim and the plug-in.\n\n"
  " -- ${MAINTAINER}  ${_date}\n")
set(_changelog "${OUTPUT_DIR}/changelog")
if(EXISTS "${_changelog}" AND EXISTS "${_changelog}.gz")
  file(READ "${_changelog}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(MAKE_DIRECTORY "${OUTPUT_DIR}")
file(WRITE "${_changelog}" "${_text}")
# Without a time stamp in the gzip header (-n), as Debian wants.
execute_process(COMMAND gzip -9nc "${_changelog}" OUTPUT_FILE "${_changelog}.gz" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip ${_changelog} failed")
endif()
