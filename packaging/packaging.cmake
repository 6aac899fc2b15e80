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
  # A fixed folder, not CMAKE_INSTALL_LIBEXECDIR: the command finds the
  # program at ../libexec/kalvora/kalvora from its own.
  install(TARGETS launcher RUNTIME DESTINATION bin)
  install(TARGETS desktop RUNTIME DESTINATION libexec/kalvora)
  if(KALVORA_PACKAGE STREQUAL "appimage")
    # The few libraries an AppImage brings sit in usr/lib; the command needs
    # only libdbus, which every desktop has.
    set_target_properties(desktop PROPERTIES INSTALL_RPATH "\$ORIGIN/../../lib")
    set_target_properties(launcher PROPERTIES INSTALL_RPATH "")
  endif()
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
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Hold the dictation key and speak; let go and Kalvora types what you said\ninto the application you are writing in. The recording is transcribed by\nthe Kalvora service. A tray icon shows when it records and transcribes.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Neither shows in the binary's libraries: the certificate bundle is read as a
# file, and the secret store is a service on the session bus.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack's strip keeps the compiler's notes, which Debian's own tools drop.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip_notes.cmake)
include(CPack)

# ---------------------------------------------------------------------------
# The AppImage runtime (packaging/appimage/runtime.c), static so that it runs
# on any x86_64 Linux. Sanitizer and fuzz builds cannot link statically.
option(KALVORA_APPIMAGE_RUNTIME "Build the AppImage runtime" ON)
if(KALVORA_APPIMAGE_RUNTIME AND NOT KALVORA_SANITIZE AND NOT KALVORA_BUILD_FUZZ)
  find_library(SQUASHFUSE_LL_STATIC libsquashfuse_ll.a)
  find_library(SQUASHFUSE_STATIC libsquashfuse.a)
  find_library(FUSE3_STATIC libfuse3.a)
  if(SQUASHFUSE_LL_STATIC AND SQUASHFUSE_STATIC AND FUSE3_STATIC)
    add_executable(appimage_runtime ${CMAKE_CURRENT_LIST_DIR}/appimage/runtime.c)
    set_target_properties(appimage_runtime PROPERTIES C_STANDARD 11 C_EXTENSIONS ON POSITION_INDEPENDENT_CODE OFF
                                                      RUNTIME_OUTPUT_DIRECTORY ${PKG_OUT})
    target_compile_options(appimage_runtime PRIVATE ${KALVORA_WARNINGS} -Os)
    # libfuse3's high-level module loader asks for dlopen, which a static
    # program cannot honour; the runtime uses the low-level interface only.
    target_link_options(appimage_runtime PRIVATE -static -no-pie -s)
    target_link_libraries(appimage_runtime PRIVATE ${SQUASHFUSE_LL_STATIC} ${SQUASHFUSE_STATIC} ${FUSE3_STATIC} zstd lzma
                                                   lz4 lzo2 z Threads::Threads dl)
    # The AppImage magic, "AI" and the type 2, in the ELF header's padding.
    add_custom_command(
      TARGET appimage_runtime POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:appimage_runtime> -P ${CMAKE_CURRENT_LIST_DIR}/appimage/magic.cmake
      VERBATIM)
  else()
    message(STATUS "AppImage runtime not built: libsquashfuse-dev and libfuse3-dev are missing")
  endif()
endif()
