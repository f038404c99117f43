# Run by cpack on its staging tree, after the install rules and before the
# package is made: gives the .deb what Debian asks of every package beyond
# what `cmake --install` puts in place (a compressed man page, a compressed
# changelog, the licence as the copyright file).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${root}/${CPACK_QUORVIX_DEB_DOCDIR}")
find_program(GZIP gzip REQUIRED)

file(COPY "${CPACK_QUORVIX_DEB_COPYRIGHT}" "${CPACK_QUORVIX_DEB_CHANGELOG}" DESTINATION "${docdir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# -n: no name or time stamp in the gzip header, so the same input makes the
# same package.
foreach(file "${docdir}/changelog" "${root}/${CPACK_QUORVIX_DEB_MANDIR}/man1/quorvix.1")
  execute_process(COMMAND "${GZIP}" -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
