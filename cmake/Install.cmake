# Installation: the daemon, its resources and the systemd unit that starts it
# as root at boot. `cmake --install` places them; `cpack -G DEB` builds the
# Debian package (docs/install.md). The stand-ins and tests are never installed.
include(GNUInstallDirs)

install(TARGETS CaldrixDaemon CaldrixThumbnailMaker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
# Resources sit in share/caldrix/<program>/ beside bin/, where the programs look.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/CaldrixDaemon/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/caldrix/CaldrixDaemon COMPONENT daemon)

set(CALDRIX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd unit is installed (relative to the prefix)")
configure_file(${PROJECT_SOURCE_DIR}/resources/systemd/caldrix-daemon.service.in
               ${CMAKE_BINARY_DIR}/systemd/caldrix-daemon.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/systemd/caldrix-daemon.service
        DESTINATION ${CALDRIX_SYSTEMD_UNIT_DIR} COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/docs/install.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT daemon)

set(CPACK_PACKAGE_NAME "caldrix")
set(CPACK_PACKAGE_VENDOR "Caldrix")
set(CPACK_PACKAGE_CONTACT "Caldrix developers <dev@caldrix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Caldrix backup client daemon")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package installs where the unit was configured to look (configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a distribution package).
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_COMPONENTS_ALL daemon)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/resources/systemd/debian/postinst
    ${PROJECT_SOURCE_DIR}/resources/systemd/debian/prerm
    ${PROJECT_SOURCE_DIR}/resources/systemd/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
