# Manual pages and bash, zsh and fish completion of the three programs, generated at build time
# from their command trees by the identity-docs tool, so that they cannot drift from --help.
# identity's tree is linked into the tool; the companion programs print theirs when asked.
# Defaults are generated with HOME=~ so that pages show ~/.local/share/... rather than the
# build machine's home.
#
# MOXEL_DOCS_DIR holds the files; MOXEL_MAN_PAGES lists the pages, which cmake/Packaging.cmake
# installs compressed.

set(MOXEL_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
set(MOXEL_MAN_PAGES "")
set(docs_outputs "")
foreach(program identity identity-signer kvfile)
  set(outputs ${MOXEL_DOCS_DIR}/${program}.1 ${MOXEL_DOCS_DIR}/${program}.bash
              ${MOXEL_DOCS_DIR}/_${program} ${MOXEL_DOCS_DIR}/${program}.fish)
  if(program STREQUAL "identity")
    set(tree_from "")
    set(depends identity-docs)
  else()
    set(tree_from $<TARGET_FILE:${program}>)
    set(depends identity-docs ${program})
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MOXEL_DOCS_DIR}
    COMMAND ${CMAKE_COMMAND} -E env HOME=~ XDG_DATA_HOME=
            $<TARGET_FILE:identity-docs> ${MOXEL_DOCS_DIR} ${tree_from}
    DEPENDS ${depends}
    COMMENT "Manual page and completion of ${program}"
    VERBATIM)
  list(APPEND docs_outputs ${outputs})
  list(APPEND MOXEL_MAN_PAGES ${MOXEL_DOCS_DIR}/${program}.1)
  install(FILES ${MOXEL_DOCS_DIR}/${program}.bash
          DESTINATION share/bash-completion/completions RENAME ${program})
  install(FILES ${MOXEL_DOCS_DIR}/_${program} DESTINATION share/zsh/vendor-completions)
  install(FILES ${MOXEL_DOCS_DIR}/${program}.fish DESTINATION share/fish/vendor_completions.d)
endforeach()
add_custom_target(docs ALL DEPENDS ${docs_outputs})
