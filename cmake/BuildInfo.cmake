# The four build strings that the version module compiles in. All empty: a development build.
# The version is the project's own (project(... VERSION ...), the one place it is kept) unless
# MOXEL_BUILD_VERSION names another; scripts/package.sh sets the other three for a release.
set(MOXEL_BUILD_VERSION "" CACHE STRING
    "Release version, for example v0.15.4; empty: the project's version in a release build")
set(MOXEL_BUILD_TIMESTAMP "" CACHE STRING "Build time in Unix seconds")
set(MOXEL_BUILD_COMMIT "" CACHE STRING "Commit hash of the build (40 hexadecimal digits)")
set(MOXEL_BUILD_RELEASE "" CACHE STRING "\"true\" for a release build")

if(MOXEL_BUILD_VERSION STREQUAL "" AND
   NOT "${MOXEL_BUILD_TIMESTAMP}${MOXEL_BUILD_COMMIT}${MOXEL_BUILD_RELEASE}" STREQUAL "")
  # A plain variable over the empty cache entry, so that a later configure still follows the
  # project's version.
  set(MOXEL_BUILD_VERSION "v${PROJECT_VERSION}")
endif()
# The program refuses at start-up to run with build strings it cannot parse; say so now instead.
if(NOT MOXEL_BUILD_VERSION STREQUAL "" AND NOT MOXEL_BUILD_TIMESTAMP MATCHES "^[+-]?[0-9]+$")
  message(FATAL_ERROR "MOXEL_BUILD_TIMESTAMP must be the build time in Unix seconds when any "
                      "build string is set (scripts/package.sh sets all four)")
endif()
if(NOT MOXEL_BUILD_VERSION MATCHES "^(v?[0-9]+\\.[0-9]+\\.[0-9]+)?$")
  message(FATAL_ERROR "MOXEL_BUILD_VERSION \"${MOXEL_BUILD_VERSION}\" is not a version such as v1.2.3")
endif()
