# The tray's bus side on a private session bus without any other service.
if(TARGET tray_sni_test)
  add_test(NAME tray_sni_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/with-secret-service --no-service --
                                      $<TARGET_FILE:tray_sni_test>)
  set_tests_properties(tray_sni_test PROPERTIES LABELS bus TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS tray_sni_test)
endif()
