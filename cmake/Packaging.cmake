# Manual pages, completion, installed documentation and the Debian package.

include(${CMAKE_CURRENT_LIST_DIR}/Docs.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/identity)

# cpack -G DEB in the build directory makes identity_<version>_<arch>.deb; its Depends come from
# the libraries the executables link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME identity)
set(CPACK_PACKAGE_VENDOR "Moxel")
set(CPACK_PACKAGE_CONTACT "Moxel developers <dev@moxel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "create, authorize and manage the identities of the nodes of a storage network")
# The package carries the version its programs report, which is the project's unless the build
# names another. Release packages come from scripts/package.sh.
string(REGEX REPLACE "^v" "" moxel_package_version "${MOXEL_BUILD_VERSION}")
if(moxel_package_version STREQUAL "")
  set(moxel_package_version ${PROJECT_VERSION})
endif()
set(CPACK_PACKAGE_VERSION ${moxel_package_version})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS redis-server)
# Only the runtime: the default component holds the executables, pages and documents.
set(CPACK_STRIP_FILES ON)
include(CPack)
