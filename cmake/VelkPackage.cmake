# Installation layout and the Debian package: `cmake --build build --target package` makes velk_<version>_amd64.deb.
include(GNUInstallDirs)

install(TARGETS velk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velk.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velk.env DESTINATION /etc/velk PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/openapi.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The unit's working directory, holding the static front end from public/ (an empty public/ when a checkout lacks it).
if(EXISTS ${PROJECT_SOURCE_DIR}/public)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/public DESTINATION ${CMAKE_INSTALL_DATADIR}/velk)
else()
  install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/velk/public)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VENDOR velk)
set(CPACK_PACKAGE_CONTACT "velk maintainers <velk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that keeps a catalogue of media files in a MySQL-protocol database")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer script creates the system user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
                                       ${PROJECT_SOURCE_DIR}/packaging/postrm ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
