# The key hook and the typer against Xvfb servers that the tests start.
if(TARGET keyhook_test)
  add_test(NAME keyhook_test COMMAND keyhook_test)
  set_tests_properties(keyhook_test PROPERTIES LABELS x11 TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS keyhook_test)
endif()
