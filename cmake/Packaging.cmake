# Manual pages, completion, installed documentation and the Debian package.

include(${CMAKE_CURRENT_LIST_DIR}/Docs.cmake)
# Manual pages and the changelog are installed compressed, as Debian keeps them (-n: no name
# or time stamp inside, so that the package is reproducible).
find_program(MOXEL_GZIP gzip REQUIRED)
set(moxel_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(gzip_outputs)
foreach(page IN LISTS MOXEL_MAN_PAGES)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${MOXEL_GZIP} -9nc ${page} > ${page}.gz
    DEPENDS ${page}
    VERBATIM)
  list(APPEND gzip_outputs ${page}.gz)
  install(FILES ${page}.gz DESTINATION share/man/man1)
endforeach()
add_custom_command(OUTPUT ${MOXEL_DOCS_DIR}/changelog.gz
  COMMAND ${MOXEL_GZIP} -9nc ${moxel_packaging}/changelog > ${MOXEL_DOCS_DIR}/changelog.gz
  DEPENDS ${moxel_packaging}/changelog
  VERBATIM)
list(APPEND gzip_outputs ${MOXEL_DOCS_DIR}/changelog.gz)
add_custom_target(docs_compressed ALL DEPENDS ${gzip_outputs})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${moxel_packaging}/copyright
              ${MOXEL_DOCS_DIR}/changelog.gz
        DESTINATION share/doc/identity)

# identity-signer as a system service: the unit, its user and state directory, and its
# settings. The settings file goes to /etc whatever the prefix (stage with DESTDIR).
install(FILES ${moxel_packaging}/identity-signer.service DESTINATION lib/systemd/system)
install(FILES ${moxel_packaging}/identity-signer.sysusers DESTINATION lib/sysusers.d
        RENAME identity-signer.conf)
install(FILES ${moxel_packaging}/identity-signer.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME identity-signer.conf)
install(FILES ${moxel_packaging}/config.yaml DESTINATION /etc/identity-signer)

# cpack -G DEB in the build directory makes identity_<version>_<arch>.deb; its Depends come from
# the libraries the executables link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME identity)
set(CPACK_PACKAGE_VENDOR "Moxel")
set(CPACK_PACKAGE_CONTACT "Moxel developers <dev@moxel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "create, authorize and manage the identities of the nodes of a storage network")
# The extended description; cpack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "identity makes the identity of a node of a distributed storage network: a
certificate authority on ECDSA P-256 whose node ID shows enough proof of work,
found by a parallel key search, and a leaf certificate signed by it. It has an
identity signed by the network's signing service over gRPC with mutual TLS,
revokes certificates into a local revocation database (an embedded single-file
store or Redis) and lists them.
.
The package also holds kvfile, which inspects the embedded store files, and
identity-signer, a signing service for private networks and tests that runs
as the systemd service identity-signer once it has been set up.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://moxel.example/")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${moxel_packaging}/conffiles ${moxel_packaging}/postinst ${moxel_packaging}/prerm
    ${moxel_packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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
