# The man page and the Debian package: `cpack -G DEB` in a build directory makes
# varneth_<version>-<release>_<arch>.deb with the program, its desktop entry, icons, man page,
# copyright and changelog, and dependencies computed from the binary by dpkg-shlibdeps (and GTK 3,
# which the binary loads at run time).

set(VARNETH_DEB_RELEASE 1)
set(VARNETH_DEB_VERSION "${PROJECT_VERSION}-${VARNETH_DEB_RELEASE}")

# Debian wants man pages and changelogs compressed, without a time stamp in the gzip header.
set(VARNETH_MAN_GZ ${CMAKE_BINARY_DIR}/varneth.1.gz)
add_custom_command(OUTPUT ${VARNETH_MAN_GZ}
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/data/varneth.1 > ${VARNETH_MAN_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/data/varneth.1 VERBATIM)
configure_file(${CMAKE_SOURCE_DIR}/data/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
set(VARNETH_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${VARNETH_CHANGELOG_GZ}
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/debian/changelog.Debian > ${VARNETH_CHANGELOG_GZ}
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian VERBATIM)
add_custom_target(varneth_docs ALL DEPENDS ${VARNETH_MAN_GZ} ${VARNETH_CHANGELOG_GZ})

install(FILES ${VARNETH_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/data/debian/copyright ${VARNETH_CHANGELOG_GZ}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varneth)
set(CPACK_PACKAGE_VENDOR "Varneth developers")
set(CPACK_PACKAGE_CONTACT "Varneth developers <maintainers@varneth.app>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop viewer for the logs of Kubernetes pods")
set(CPACK_PACKAGE_DESCRIPTION
  "Varneth reads the logs of Kubernetes pods in one window: the logs of every\n chosen container stream in live, merged by time stamp into one table.\n Regular-expression searches mark and count lines, a timeline plots the\n matches per minute, and lines can be saved to a file. A view can follow a\n rule (namespaces, a pod name expression, a label selector) across pods\n that come and go and containers that restart.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VARNETH_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://varneth.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GTK 3 is loaded when the first save dialog opens (dlopen), so dpkg-shlibdeps cannot see it in
# the binary; the dialog needs it all the same. The computed dependencies are added to this one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgtk-3-0 (>= 3.0.0)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
