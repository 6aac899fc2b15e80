# The account summary's tests: the mapping runs as a plain unit test; the
# get_account suites need a secret store, made per run by
# tests/fixtures/with-secret-service (its own private bus, so runs may go in
# parallel with everything else).
if(TARGET account_test)
  set(KALVORA_ACCOUNT_SECRET_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/with-secret-service)
  add_test(NAME account_test COMMAND account_test --gtest_filter=AccountMapping.*:AccountJson.*)
  set_tests_properties(account_test PROPERTIES LABELS unit TIMEOUT 120)
  add_test(NAME account_test_keyring
           COMMAND ${KALVORA_ACCOUNT_SECRET_FIXTURE} -- $<TARGET_FILE:account_test> --gtest_filter=GetAccount.*)
  add_test(NAME account_test_no_bus
           COMMAND ${KALVORA_ACCOUNT_SECRET_FIXTURE} --no-bus -- $<TARGET_FILE:account_test>
                   --gtest_filter=GetAccountNoBus.*)
  set_tests_properties(account_test_keyring account_test_no_bus PROPERTIES LABELS bus TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS account_test)
endif()
