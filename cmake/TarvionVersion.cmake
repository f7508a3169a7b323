# The version every program prints and the package carries: the project's version
# plus a suffix from the source's git state, worked out at every build (not only at
# configure), so that a rebuild after a change is a newer version:
#   1.0+git<commit time, UTC>.<commit>            a clean checkout
#   1.0+git<commit time>.<commit>.dirty<time>     uncommitted changes (newest change's time)
#   1.0+git<commit time>.<commit>                 a tree from git archive, which writes its
#                                                 commit into cmake/archive_commit.txt
#   1.0                                           neither
# Programs get TARVION_VERSION and TARVION_LEGAL_NOTICE from tarvion_version.h
# (target_link_libraries(... tarvion_version)); the copyright line is read from
# LICENSE, the one home of the licence.
include_guard(GLOBAL)

set(TARVION_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
# The build's version as one line, for CPack and the package's changelog.
set(TARVION_VERSION_FILE ${TARVION_GENERATED_DIR}/version.txt)

find_program(TARVION_GIT_EXECUTABLE git)
add_custom_target(tarvion_version_stamp ALL
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DBASE_VERSION=${PROJECT_VERSION}
    -DGIT=${TARVION_GIT_EXECUTABLE}
    -DOUTPUT_DIR=${TARVION_GENERATED_DIR}
    -P ${CMAKE_CURRENT_LIST_DIR}/tarvion_version_stamp.cmake
  BYPRODUCTS ${TARVION_GENERATED_DIR}/tarvion_version.h ${TARVION_VERSION_FILE}
  COMMENT "Version stamp"
  VERBATIM)

add_library(tarvion_version INTERFACE)
target_include_directories(tarvion_version INTERFACE ${TARVION_GENERATED_DIR})
add_dependencies(tarvion_version tarvion_version_stamp)
