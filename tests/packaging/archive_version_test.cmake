# cmake -DGIT=... -DSOURCE_DIR=... -DWORK_DIR=... -DBASE_VERSION=<project version>
#       -DGENERATOR=... -P archive_version_test.cmake
# A tree made by git archive of HEAD (a release tarball, a forge's download) is versioned as
# the checkout's HEAD is: the same version and date in version.txt, not the bare project version.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/tree)
execute_process(COMMAND ${GIT} -c safe.directory=* -C ${SOURCE_DIR} archive --format=tar -o ${WORK_DIR}/source.tar HEAD
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git archive HEAD failed: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${WORK_DIR}/source.tar WORKING_DIRECTORY ${WORK_DIR}/tree
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR EXISTS ${WORK_DIR}/tree/.git)
  message(FATAL_ERROR "the archive did not unpack into a tree without git (${rc})")
endif()
# The plug-in alone: the version is worked out the same way for every part.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/tree -B ${WORK_DIR}/build -G ${GENERATOR}
    -DTARVION_TOOLS=OFF -DTARVION_TESTS=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the archive's tree did not configure:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --target tarvion_version_stamp
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the archive's version stamp was not made:\n${out}")
endif()

file(STRINGS ${WORK_DIR}/build/generated/version.txt archive)
# The checkout's version now (the build's may be older than HEAD).
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DBASE_VERSION=${BASE_VERSION} -DGIT=${GIT}
    -DOUTPUT_DIR=${WORK_DIR}/checkout -P ${SOURCE_DIR}/cmake/tarvion_version_stamp.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the checkout's version stamp was not made:\n${out}")
endif()
file(STRINGS ${WORK_DIR}/checkout/version.txt checkout)
# The checkout's version less the mark of uncommitted changes is HEAD's; so is its date.
list(GET checkout 0 checkout_version)
string(REGEX REPLACE "\\.dirty[0-9]+$" "" head_version "${checkout_version}")
if(NOT head_version MATCHES "\\+git[0-9]+\\.[0-9a-f]+$")
  message(FATAL_ERROR "the checkout's version ${checkout_version} has no commit")
endif()
list(GET archive 0 archive_version)
if(NOT archive_version STREQUAL head_version)
  message(FATAL_ERROR "the archive's tree is version ${archive_version}, the checkout's HEAD ${head_version}")
endif()
if(checkout_version STREQUAL head_version)
  list(GET checkout 1 head_date)
  list(GET archive 1 archive_date)
  if(NOT archive_date STREQUAL head_date)
    message(FATAL_ERROR "the archive's tree is dated ${archive_date}, the checkout's HEAD ${head_date}")
  endif()
endif()
file(STRINGS ${WORK_DIR}/build/generated/tarvion_version.h define REGEX "^#define TARVION_VERSION ")
if(NOT define STREQUAL "#define TARVION_VERSION \"${head_version}\"")
  message(FATAL_ERROR "the archive's programs would print ${define}")
endif()
message(STATUS "a tree from git archive of HEAD is version ${archive_version}, as the checkout's HEAD")
