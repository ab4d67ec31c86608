# Installing and packaging: the three programs, their man pages (gzipped in
# the build), the bash completion, the systemd units and an example task.
#   cmake --install BUILD --prefix /usr/local     (DESTDIR is honoured)
#   cpack -G DEB                                  (in BUILD; see `make deb`)
include(GNUInstallDirs)

# Man pages, compressed as Debian ships them.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(KESTRO_MAN_PAGES kestro kestrod vanto-emu)
set(man_outputs)
foreach(page ${KESTRO_MAN_PAGES})
  set(out ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${CMAKE_SOURCE_DIR}/doc/${page}.1 > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/${page}.1
    COMMENT "man page ${page}(1)")
  list(APPEND man_outputs ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(TARGETS kestro kestrod vanto-emu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${CMAKE_SOURCE_DIR}/dist/bash-completion/kestro
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(CODE "file(CREATE_LINK kestro
  \$ENV{DESTDIR}${CMAKE_INSTALL_FULL_DATADIR}/bash-completion/completions/kestrod SYMBOLIC)")

# The units name kestrod where it is installed.
set(KESTROD_PATH ${CMAKE_INSTALL_FULL_BINDIR}/kestrod)
configure_file(${CMAKE_SOURCE_DIR}/dist/systemd/kestrod@.service.in
  ${CMAKE_BINARY_DIR}/systemd/system/kestrod@.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/systemd/kestrod-user@.service.in
  ${CMAKE_BINARY_DIR}/systemd/user/kestrod@.service @ONLY)
# systemd looks in /usr/lib/systemd and /usr/local/lib/systemd, never under lib64.
install(FILES ${CMAKE_BINARY_DIR}/systemd/system/kestrod@.service
  DESTINATION lib/systemd/system)
install(FILES ${CMAKE_BINARY_DIR}/systemd/user/kestrod@.service
  DESTINATION lib/systemd/user)

install(FILES ${CMAKE_SOURCE_DIR}/dist/examples/task.json ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: its dependencies are the shared libraries the binaries
# need, as dpkg-shlibdeps finds them.
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VERSION 3.0.20150529)
set(CPACK_PACKAGE_CONTACT "kestro developers <kestro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mirror directory trees into object-storage buckets")
set(CPACK_PACKAGE_DESCRIPTION
  "kestro mirrors a local directory tree into a bucket of an object-storage\n service or into other directories, once (kestro) or as it changes (kestrod).")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)
include(CPack)

add_test(NAME InstallAndPackage
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(InstallAndPackage PROPERTIES TIMEOUT 600 RESOURCE_LOCK install)
