# What an installed Kalvora is made of beside the binary, and the Debian
# package made from it by CPack. Included by the top-level CMakeLists.txt.
include(GNUInstallDirs)
# Directories made by the install are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)

# The date of this version, for the metainfo, the man page and the changelog.
# string(TIMESTAMP) follows SOURCE_DATE_EPOCH, so a release can pin it.
string(TIMESTAMP KALVORA_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP KALVORA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
# Window class GTK gives the main window, so docks group it with the launcher.
set(KALVORA_WM_CLASS "Kalvora")

set(PKG_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kalvora.desktop.in ${PKG_OUT}/${KALVORA_APP_ID}.desktop @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/metainfo.xml.in ${PKG_OUT}/${KALVORA_APP_ID}.metainfo.xml @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kalvora.1.in ${PKG_OUT}/kalvora.1 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PKG_OUT}/changelog @ONLY)

# The icon theme's sizes, drawn from the one SVG when the program is built.
find_program(RSVG_CONVERT rsvg-convert)
find_program(GZIP gzip)
set(KALVORA_ICON_SVG ${CMAKE_CURRENT_SOURCE_DIR}/ui/public/icon.svg)
set(KALVORA_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(icon_files "")
if(RSVG_CONVERT)
  foreach(size ${KALVORA_ICON_SIZES})
    set(png ${PKG_OUT}/icons/${size}x${size}/${KALVORA_APP_ID}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PKG_OUT}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${KALVORA_ICON_SVG}
      DEPENDS ${KALVORA_ICON_SVG}
      VERBATIM)
    list(APPEND icon_files ${png})
  endforeach()
endif()
# Debian wants the man page and the changelog compressed, without a name or
# time stamp inside, so that two builds give the same bytes.
add_custom_command(
  OUTPUT ${PKG_OUT}/kalvora.1.gz ${PKG_OUT}/changelog.gz
  COMMAND ${GZIP} -9nkf ${PKG_OUT}/kalvora.1 ${PKG_OUT}/changelog
  DEPENDS ${PKG_OUT}/kalvora.1 ${PKG_OUT}/changelog
  VERBATIM)
add_custom_target(desktop_files ALL DEPENDS ${icon_files} ${PKG_OUT}/kalvora.1.gz ${PKG_OUT}/changelog.gz)

if(TARGET desktop)
  install(TARGETS desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PKG_OUT}/${KALVORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PKG_OUT}/${KALVORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${KALVORA_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${KALVORA_APP_ID}.svg)
foreach(size ${KALVORA_ICON_SIZES})
  install(FILES ${PKG_OUT}/icons/${size}x${size}/${KALVORA_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps OPTIONAL)
endforeach()
install(FILES ${PKG_OUT}/kalvora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PKG_OUT}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kalvora)

# ---------------------------------------------------------------------------
# The Debian package: `cpack -G DEB` in a build configured by scripts/package.
set(CPACK_PACKAGE_NAME kalvora)
set(CPACK_PACKAGE_VERSION ${KALVORA_VERSION})
set(CPACK_PACKAGE_VENDOR Kalvora)
set(CPACK_PACKAGE_CONTACT "Kalvora <packages@kalvora.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation into any application")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KALVORA_SITE_URL})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "push-to-talk dictation into any application\n Hold the dictation key and speak; let go and Kalvora types what you said\n into the application you are writing in. The recording is transcribed by\n the Kalvora service. A tray icon shows when it records and transcribes.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Neither shows in the binary's libraries: the certificate bundle is read as a
# file, and the secret store is a service on the session bus.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
