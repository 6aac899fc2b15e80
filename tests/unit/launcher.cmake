# The "kalvora" command, the built file itself, on a private session bus
# without any other service.
if(TARGET launcher_test AND TARGET launcher)
  add_dependencies(launcher_test launcher)
  target_compile_definitions(launcher_test PRIVATE KALVORA_LAUNCHER="$<TARGET_FILE:launcher>")
  add_test(NAME launcher_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/with-secret-service --no-service --
                                      $<TARGET_FILE:launcher_test>)
  set_tests_properties(launcher_test PROPERTIES LABELS bus TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS launcher_test)
endif()
