# The Debian package of the Linux build: the binary, the hardened systemd
# unit, the maintainer scripts that make the quessel account, the manual
# page, and the documentation files Debian tools expect of every package.

# Also the address of the changelog's entries and the copyright file.
set(QUESSEL_DEB_MAINTAINER "quessel maintainers <maintainers@quessel.invalid>")
# The package's own revision of the upstream version; the changelog's
# latest entry has to name the same "version-revision".
set(QUESSEL_DEB_REVISION 1)
set(deb_version ${PROJECT_VERSION}-${QUESSEL_DEB_REVISION})

# The hardening Debian builds its packages with, for the code the package
# ships: checked string and memory functions where the optimizer can see
# the sizes (unset first, as some compilers define _FORTIFY_SOURCE
# themselves), and a global offset table that is read-only once the
# program runs.
foreach(target quessel quessel_core)
  target_compile_options(${target} PRIVATE
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endforeach()
target_link_options(quessel PRIVATE -Wl,-z,relro,-z,now)

set(deb_source ${PROJECT_SOURCE_DIR}/packaging/debian)
file(STRINGS ${deb_source}/changelog deb_changelog_head LIMIT_COUNT 1)
if(NOT deb_changelog_head MATCHES "^quessel \\(${deb_version}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with "
    "\"${deb_changelog_head}\"; its latest entry must be for ${deb_version}")
endif()

# The manual page, with the version filled in, and the changelog, both
# compressed the way Debian tools want them: best compression, and no name
# or time in the gzip header so that equal sources give equal packages.
set(deb_docs ${PROJECT_BINARY_DIR}/debian)
configure_file(packaging/quessel.1.in ${deb_docs}/quessel.1 @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT ${deb_docs}/quessel.1.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c quessel.1 > quessel.1.gz
  DEPENDS ${deb_docs}/quessel.1
  WORKING_DIRECTORY ${deb_docs} VERBATIM)
add_custom_command(OUTPUT ${deb_docs}/changelog.Debian.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${deb_source}/changelog
          > changelog.Debian.gz
  DEPENDS ${deb_source}/changelog
  WORKING_DIRECTORY ${deb_docs} VERBATIM)
add_custom_target(debian_docs ALL
  DEPENDS ${deb_docs}/quessel.1.gz ${deb_docs}/changelog.Debian.gz)
# scripts/package.sh builds the quessel target alone before CPack runs.
add_dependencies(quessel debian_docs)

install(TARGETS quessel RUNTIME DESTINATION bin)
if(CMAKE_OBJCOPY)
  # What dh_strip drops beyond strip: the compiler's version notes.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quessel\")
    endif()")
endif()
install(FILES packaging/quessel.service DESTINATION lib/systemd/system)
install(FILES ${deb_docs}/quessel.1.gz DESTINATION share/man/man1)
install(FILES README.md packaging/config.json ${deb_source}/copyright
  ${deb_docs}/changelog.Debian.gz
  DESTINATION share/doc/quessel)
install(FILES ${deb_source}/lintian-overrides
  DESTINATION share/lintian/overrides RENAME quessel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUESSEL_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUESSEL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# passwd: groupadd and useradd for the account.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, passwd")
# The extended description under CPACK_PACKAGE_DESCRIPTION_SUMMARY, the
# synopsis; CPack indents it and writes the empty line as " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"quessel is an unattended converter for offices whose software still writes
dBase and FoxPro tables. It walks a watch directory again and again and
converts every new or changed .dbf table into a CSV file, one table at a
time or several at once, and reports each step on standard output.

A bad table is reported and tried again; a CSV file appears only complete.
The package runs it as a systemd service under an account of its own,
with a read-only view of the system.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${deb_source}/postinst ${deb_source}/prerm ${deb_source}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
