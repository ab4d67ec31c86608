# Installing and packaging: the programs, their man pages (gzipped in the
# build), the bash completion, the systemd units, an example task and the
# configuration and state directories. Every path follows the prefix given
# at install time, and DESTDIR:
#   cmake --install BUILD --prefix /usr        (DESTDIR=/tmp/x is honoured)
#   cpack -G DEB                               (in BUILD; see `make deb`)
# The emulator is a component of its own: installed by `make install`, left
# out of the Debian package.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME kestro)

# Man pages, compressed as Debian ships them.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(man_outputs)
foreach(page kestro kestrod vanto-emu)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${CMAKE_SOURCE_DIR}/doc/${page}.1 > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/${page}.1
    COMMENT "man page ${page}(1)")
  list(APPEND man_outputs ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})
install(FILES ${CMAKE_BINARY_DIR}/man/kestro.1.gz ${CMAKE_BINARY_DIR}/man/kestrod.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/man/vanto-emu.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emulator)

install(TARGETS kestro kestrod RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vanto-emu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulator)

install(FILES ${CMAKE_BINARY_DIR}/share/bash-completion/kestro
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# Evaluated when installing, so that it follows --prefix and DESTDIR.
install(CODE "file(CREATE_LINK kestro
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/bash-completion/completions/kestrod\"
  SYMBOLIC)")

# The units name kestrod where it is installed, which is known only when
# installing. systemd looks in PREFIX/lib/systemd, never under lib64.
foreach(unit system/kestrod@.service:kestrod@.service.in user/kestrod@.service:kestrod-user@.service.in)
  string(REPLACE ":" ";" parts ${unit})
  list(GET parts 0 dest)
  list(GET parts 1 template)
  get_filename_component(dir ${dest} DIRECTORY)
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/dist/systemd/${template}\" text)
    string(REPLACE \"@KESTROD_PATH@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrod\" text \"\${text}\")
    set(out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/${dest}\")
    message(STATUS \"Installing: \${out}\")
    file(WRITE \"\${out}\" \"\${text}\")
    file(CHMOD \"\${out}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
endforeach()

# The user's part of the README: all of it up to the developer's material.
set(user_readme ${CMAKE_BINARY_DIR}/README.md)
add_custom_command(OUTPUT ${user_readme}
  COMMAND sed -n -e "/^##.Developing.kestro/q" -e p ${CMAKE_SOURCE_DIR}/README.md > ${user_readme}
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
add_custom_target(user_readme ALL DEPENDS ${user_readme})
install(FILES ${CMAKE_SOURCE_DIR}/dist/examples/task.json ${user_readme}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/dist/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${CMAKE_SOURCE_DIR}/dist/debian/changelog > ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/dist/debian/changelog)
add_custom_target(changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Task files and keys live in /etc/kestro (readable by root and the group
# only); the system unit keeps its state in /var/lib/kestro. These are
# system paths whatever the prefix. `make install` makes them; the package
# does not carry them, its postinst makes them (a package's directories
# have the standard modes).
install(DIRECTORY DESTINATION /etc/kestro COMPONENT dirs
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(DIRECTORY DESTINATION /var/lib/kestro COMPONENT dirs
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# The package's own: installed only into it.
install(FILES ${CMAKE_SOURCE_DIR}/dist/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kestro
  COMPONENT debian EXCLUDE_FROM_ALL)

# The Debian package: its dependencies are the shared libraries the
# programs need, as dpkg-shlibdeps finds them.
set(KESTRO_MAINTAINER "kestro maintainers <maintainers@kestro.example.org>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VERSION 3.0.20150529)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "${KESTRO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mirror directory trees into object-storage buckets")
set(CPACK_PACKAGE_DESCRIPTION
  "kestro mirrors a local directory tree into a bucket of an object-storage\n service or into other directories, once (kestro) or as it changes (kestrod).")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)
# One package of the kestro component (and the package's own files): the
# emulator stays out.
set(CPACK_COMPONENTS_ALL kestro debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/dist/debian/postinst ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)

# What is installed and packaged: the plain build's concern only (the
# sanitizer builds would repeat it, several times slower, for nothing new).
if(NOT KESTRO_SANITIZE)
  add_test(NAME InstallAndPackage
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(InstallAndPackage PROPERTIES TIMEOUT 600 RESOURCE_LOCK install)
endif()
