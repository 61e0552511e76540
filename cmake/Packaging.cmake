# Manual pages, bash completion, installed documentation and the Debian package.
#
# The pages and the completion script are generated at build time from the command tree (the
# identity-docs tool) and from the companion tools' own help, so they cannot drift from --help.
# Defaults are generated with HOME=~ so that pages show ~/.local/share/... rather than the
# build machine's home.

set(MOXEL_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
set(docs_outputs ${MOXEL_DOCS_DIR}/identity.1 ${MOXEL_DOCS_DIR}/identity.bash)
add_custom_command(OUTPUT ${MOXEL_DOCS_DIR}/identity.1 ${MOXEL_DOCS_DIR}/identity.bash
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MOXEL_DOCS_DIR}
  COMMAND ${CMAKE_COMMAND} -E env HOME=~ XDG_DATA_HOME=
          $<TARGET_FILE:identity-docs> man ${MOXEL_DOCS_DIR}/identity.1
  COMMAND ${CMAKE_COMMAND} -E env HOME=~ XDG_DATA_HOME=
          $<TARGET_FILE:identity-docs> completion ${MOXEL_DOCS_DIR}/identity.bash
  DEPENDS identity-docs
  COMMENT "Manual page and bash completion of identity"
  VERBATIM)
# The companion tools' pages wrap their help, which they print for --help.
foreach(tool_summary "kvfile|inspect and edit the embedded store files"
                     "identity-signer|a certificate signing service for a private network")
  string(REPLACE "|" ";" parts "${tool_summary}")
  list(GET parts 0 tool)
  list(GET parts 1 summary)
  list(APPEND docs_outputs ${MOXEL_DOCS_DIR}/${tool}.1)
  add_custom_command(OUTPUT ${MOXEL_DOCS_DIR}/${tool}.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MOXEL_DOCS_DIR}
    COMMAND $<TARGET_FILE:identity-docs> wrap ${tool} "${summary}" ${MOXEL_DOCS_DIR}/${tool}.1
            $<TARGET_FILE:${tool}>
    DEPENDS identity-docs ${tool}
    VERBATIM
    COMMENT "Manual page of ${tool}")
endforeach()
# Manual pages and the changelog are installed compressed, as Debian keeps them (-n: no name
# or time stamp inside, so that the package is reproducible).
find_program(MOXEL_GZIP gzip REQUIRED)
set(moxel_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(gzip_outputs)
foreach(page IN LISTS docs_outputs)
  if(page MATCHES "\\.1$")
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${MOXEL_GZIP} -9nc ${page} > ${page}.gz
      DEPENDS ${page}
      VERBATIM)
    list(APPEND gzip_outputs ${page}.gz)
    install(FILES ${page}.gz DESTINATION share/man/man1)
  endif()
endforeach()
add_custom_command(OUTPUT ${MOXEL_DOCS_DIR}/changelog.gz
  COMMAND ${MOXEL_GZIP} -9nc ${moxel_packaging}/changelog > ${MOXEL_DOCS_DIR}/changelog.gz
  DEPENDS ${moxel_packaging}/changelog
  VERBATIM)
list(APPEND gzip_outputs ${MOXEL_DOCS_DIR}/changelog.gz)
add_custom_target(docs ALL DEPENDS ${docs_outputs} ${gzip_outputs})
install(FILES ${MOXEL_DOCS_DIR}/identity.bash
        DESTINATION share/bash-completion/completions RENAME identity)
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
