# KWin 5.27 headless with the real KDE portal (tests/fixtures/with-wayland-desktop KDE): the
# global shortcuts key hook and the RemoteDesktop typer against them, keys
# pressed through KWin's fake-input protocol (its XML from
# plasma-wayland-protocols, scripts/deps/desktops.txt), text typed into a
# native Wayland window of the tests' own.
if(TARGET kwin_test)
  set(fake_input_xml /usr/share/plasma-wayland-protocols/fake-input.xml)
  if(NOT EXISTS ${fake_input_xml})
    message(FATAL_ERROR "${fake_input_xml} is missing: scripts/setup installs plasma-wayland-protocols")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/tests/fake-input)
  # Ninja makes an output's folder itself; Make does not.
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests)
  add_custom_command(
    OUTPUT ${out}-client-protocol.h ${out}-protocol.c
    COMMAND ${WAYLAND_SCANNER} client-header ${fake_input_xml} ${out}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${fake_input_xml} ${out}-protocol.c
    DEPENDS ${fake_input_xml}
    VERBATIM)
  add_executable(kwin_fake_keys tests/helpers/kwin_fake_keys.c ${out}-protocol.c)
  target_include_directories(kwin_fake_keys PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/tests)
  target_link_libraries(kwin_fake_keys PRIVATE PkgConfig::WAYLAND)
  # The end-to-end tests' text window, native on Wayland here.
  add_executable(textwin tests/e2e/lib/textwin.c)
  target_link_libraries(textwin PRIVATE PkgConfig::GTK3)
  add_dependencies(kwin_test kwin_fake_keys textwin)
  add_dependencies(unit_tests kwin_fake_keys textwin)
  target_compile_definitions(kwin_test PRIVATE KALVORA_FAKE_KEYS="$<TARGET_FILE:kwin_fake_keys>"
                                               KALVORA_TEXTWIN="$<TARGET_FILE:textwin>")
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
