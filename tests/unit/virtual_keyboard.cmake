# The virtual keyboard's keymaps are read back through libxkbcommon, as the
# compositor reads them.
if(TARGET virtual_keyboard_keymap_test)
  target_link_libraries(virtual_keyboard_keymap_test PRIVATE PkgConfig::XKBCOMMON)
endif()
