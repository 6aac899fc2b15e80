# The callback checks are plain unit tests; storing the token needs a secret
# store, so that half runs under the private-keyring fixture (with a keyring,
# and on a bus without one).
if(TARGET auth_test)
  set(auth_secret_fixture ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/with-secret-service)
  add_test(NAME auth_test COMMAND auth_test --gtest_filter=-AuthCallbackStore*)
  set_tests_properties(auth_test PROPERTIES LABELS unit TIMEOUT 120)
  add_test(NAME auth_test_keyring COMMAND ${auth_secret_fixture} -- $<TARGET_FILE:auth_test>
                                          --gtest_filter=AuthCallbackStore.*)
  add_test(NAME auth_test_no_service COMMAND ${auth_secret_fixture} --no-service -- $<TARGET_FILE:auth_test>
                                             --gtest_filter=AuthCallbackStoreNoService.*)
  set_tests_properties(auth_test_keyring auth_test_no_service PROPERTIES LABELS bus TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS auth_test)
endif()
