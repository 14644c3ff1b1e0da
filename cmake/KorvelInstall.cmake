# What an installation holds: the programs, the engine's libraries in the private library
# folder, the menu entry, the entry that starts korvelhost at login (a page can sign only
# while it runs) and the icon; and the Debian package made from the same rules
# (cpack -G DEB in the build folder).
set(KORVEL_DESKTOP_EXEC ${CMAKE_INSTALL_PREFIX}/${KORVEL_INSTALL_BINDIR}/korvelhost)

if(TARGET korvelhost)
  install(TARGETS korvelhost RUNTIME DESTINATION ${KORVEL_INSTALL_BINDIR})
endif()
# ZtHelper serves the installer, not the user: it stays off the PATH.
if(TARGET ZtHelper)
  install(TARGETS ZtHelper RUNTIME DESTINATION ${KORVEL_INSTALL_LIBDIR})
endif()
foreach(_lib keyforge signcore korvel_capi korvel_cryptui)
  if(TARGET ${_lib})
    install(TARGETS ${_lib} LIBRARY DESTINATION ${KORVEL_INSTALL_LIBDIR})
  endif()
endforeach()

set(KORVEL_DESKTOP_EXTRA "")
configure_file(${CMAKE_SOURCE_DIR}/packaging/korvelhost.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/applications/korvelhost.desktop @ONLY)
# Started at login in every desktop session that follows the XDG autostart rules; a user
# turns it off with a korvelhost.desktop of their own in ~/.config/autostart (Hidden=true).
set(KORVEL_DESKTOP_EXTRA "X-GNOME-Autostart-enabled=true")
configure_file(${CMAKE_SOURCE_DIR}/packaging/korvelhost.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/autostart/korvelhost.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/applications/korvelhost.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/autostart/korvelhost.desktop
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
install(FILES ${CMAKE_SOURCE_DIR}/resources/tray/MainIcon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps RENAME korvelhost.png)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR ZIVAD)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local signing plug-in host for web-banking pages")
# One text: the pieces of a set() with several values would be a list, joined with ";".
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "korvelhost runs in the user's desktop session and serves a bank's web page on the\n"
    "local HTTP and HTTPS ports: the page signs, verifies, encrypts and decrypts through it\n"
    "with the user's keys, certificates and PKCS#11 tokens.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvel maintainers <korvel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The libraries the programs link come from dpkg-shlibdeps; the private library folder's
# own libraries need none.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${KORVEL_LIBRARY_DIR})
# Loaded or run by name, so no linker records them: the PC/SC library (SafeTouch, reader
# lists), the GOST engine of OpenSSL, certutil, which enters the local CA into the
# browsers' certificate databases, and Qt's own translations, which give the dialogs'
# standard buttons the program's language.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpcsclite1, libengine-gost-openssl, libnss3-tools, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The packaged programs and libraries carry no symbol tables or debugging data.
set(CPACK_STRIP_FILES ON)
include(CPack)
