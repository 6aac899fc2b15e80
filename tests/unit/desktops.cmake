# KWin 5.27 headless with the real KDE portal and KWin's normal permission
# checks (tests/fixtures/with-wayland-desktop KDE): the global shortcuts key
# hook and the RemoteDesktop typer against them, keys pressed through a
# RemoteDesktop session of the tests' own (tests/helpers/portal_keys.py), text
# typed into a native Wayland window of the tests' own.
if(TARGET kwin_test)
  # The end-to-end tests' text window, native on Wayland here.
  add_executable(textwin tests/e2e/lib/textwin.c)
  target_link_libraries(textwin PRIVATE PkgConfig::GTK3)
  # A clipboard owner of the tests' own, slow to hand over when asked to.
  set(data_control ${CMAKE_CURRENT_BINARY_DIR}/shell/wlr-data-control-unstable-v1)
  add_executable(clipboard_owner tests/helpers/clipboard_owner.c ${data_control}-protocol.c)
  target_include_directories(clipboard_owner PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/shell)
  target_link_libraries(clipboard_owner PRIVATE PkgConfig::WAYLAND)
  add_dependencies(kwin_test textwin clipboard_owner)
  add_dependencies(unit_tests textwin clipboard_owner)
  target_compile_definitions(
    kwin_test PRIVATE KALVORA_PORTAL_KEYS="${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers/portal_keys.py"
                      KALVORA_TEXTWIN="$<TARGET_FILE:textwin>"
                      KALVORA_CLIPBOARD_OWNER="$<TARGET_FILE:clipboard_owner>")
  add_test(NAME kwin_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/with-wayland-desktop KDE
                                  $<TARGET_FILE:kwin_test>)
  set_tests_properties(kwin_test PROPERTIES LABELS desktop TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS kwin_test)
endif()
if(TARGET mutter_test)
  add_test(NAME mutter_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/with-wayland-desktop GNOME
                                    $<TARGET_FILE:mutter_test>)
  set_tests_properties(mutter_test PROPERTIES LABELS desktop TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS mutter_test)
endif()
