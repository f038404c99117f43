# Install rules and packages, each made from a build of the tool without the
# test suite:
#   cmake --preset package && cmake --build --preset package
#   cmake --install build/package --prefix P   P/bin/quorvix, the man page, the bash
#                                              completion, README.md and LICENSE
#   cd build/package && cpack -G DEB           quorvix_<version>_<arch>.deb
#   cmake --preset windows && cmake --build --preset windows
#   cd build/windows && cpack -G ZIP           quorvix-<version>-win64.zip
# Only the tool is installed: no test, benchmark, fuzz or helper target has an
# install rule. The version is the one of project(); the release date below
# goes with it into the man page and the Debian changelog.
set(QUORVIX_RELEASE_DATE "2026-12-14")

include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME quorvix)
set(CPACK_PACKAGE_VENDOR "The quorvix developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
# `make package_source` packs the tracked tree, not builds or Git's store.
set(CPACK_SOURCE_IGNORE_FILES "/[.]git" "/build/")

if(WIN32)
  # The zip holds one folder: Quorvix.exe with README and LICENSE beside it,
  # as Windows text files (CR LF), named .txt so that they open on a click.
  install(TARGETS quorvix RUNTIME DESTINATION .)
  foreach(doc README.md LICENSE)
    file(READ "${PROJECT_SOURCE_DIR}/${doc}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    get_filename_component(stem "${doc}" NAME_WE)
    file(WRITE "${PROJECT_BINARY_DIR}/zip/${stem}.txt" "${text}")
    install(FILES "${PROJECT_BINARY_DIR}/zip/${stem}.txt" DESTINATION .)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${doc}")
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  include(CPack)
  return()
endif()

install(TARGETS quorvix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
configure_file(doc/quorvix.1.in "${PROJECT_BINARY_DIR}/quorvix.1" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quorvix.1" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# bash-completion loads a command's completion from this folder, by the
# command's name, the first time the command is completed.
install(FILES packaging/quorvix-completion.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quorvix)

# The .deb. Debian wants what `cmake --install` does not: the man page and
# the changelog compressed, and the licence as usr/share/doc/quorvix/copyright.
# packaging/deb-files.cmake adds them to CPack's staging tree.
configure_file(packaging/changelog.in "${PROJECT_BINARY_DIR}/deb/changelog" @ONLY)
set(CPACK_QUORVIX_DEB_COPYRIGHT "${PROJECT_SOURCE_DIR}/packaging/copyright")
set(CPACK_QUORVIX_DEB_CHANGELOG "${PROJECT_BINARY_DIR}/deb/changelog")
set(CPACK_QUORVIX_DEB_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_QUORVIX_DEB_MANDIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb-files.cmake")

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quorvix_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The quorvix developers <quorvix@users.noreply.github.com>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The extended description; cpack puts the summary above it, indents every
# line by one space and turns the empty line into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quorvix reads a 32-bit ELF file (shared library, executable or relocatable
object; aimed at ARM libraries, useful for any ELF32 file) and writes a
fixed-format text report, out.txt, of its headers, sections, segments,
dynamic table, dynamic relocations, SysV hash table, symbols and first
DWARF compilation unit, marking every symbol whose name no longer hashes to
its bucket.

It also renames dynamic symbols and rebuilds the SysV and GNU symbol hash
tables of a library whose dynamic symbol names were edited after linking,
so that the dynamic linker finds every symbol again. Every read of the file
is bounds-checked; a refused change leaves the file unchanged.")
# lintian (2.116) reports no error or warning on the package; it names these
# at the "info" level, left as they are:
# - extra-license-file: LICENSE stays beside README.md, as `cmake --install`
#   puts it, though the copyright file holds the same text;
# - spelling-error-in-binary "optioin": the usage text is part of the tool's
#   fixed output, spelled so;
# - hardening-no-bindnow, hardening-no-fortify-functions: the build uses the
#   compiler's defaults (PIE, and relro from the linker), not Debian's
#   dpkg-buildflags;
# - binary-has-unneeded-section .comment: cpack's strip keeps it.
include(CPack)
