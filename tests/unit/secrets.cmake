# Tests that need the desktop's secret store: each runs under its own private
# session bus (tests/fixtures/with-secret-service), so they may run in parallel
# with everything else.
set(KALVORA_SECRET_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/with-secret-service)

if(TARGET token_store_test)
  # One process per environment: a process keeps its first bus connection, and
  # a locked collection cannot be unlocked again without a prompt.
  set(token_store_runs
      "keyring|TokenStore.*"
      "locked|TokenStoreLocked.*"
      "no_service|TokenStoreNoService.*"
      "no_bus|TokenStoreNoBus.*")
  foreach(run ${token_store_runs})
    string(REPLACE "|" ";" parts "${run}")
    list(GET parts 0 suffix)
    list(GET parts 1 filter)
    set(option "")
    if(suffix STREQUAL "no_service")
      set(option --no-service)
    elseif(suffix STREQUAL "no_bus")
      set(option --no-bus)
    endif()
    add_test(NAME token_store_test_${suffix}
             COMMAND ${KALVORA_SECRET_FIXTURE} ${option} -- $<TARGET_FILE:token_store_test> --gtest_filter=${filter})
    set_tests_properties(token_store_test_${suffix} PROPERTIES LABELS bus TIMEOUT 120)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS token_store_test)
endif()

if(TARGET pipeline_test)
  # The pipeline also needs node for the local service (tests/service).
  add_test(NAME pipeline_test_keyring COMMAND ${KALVORA_SECRET_FIXTURE} -- $<TARGET_FILE:pipeline_test>
                                              --gtest_filter=Pipeline.*:DictationTask.*)
  add_test(NAME pipeline_test_no_service COMMAND ${KALVORA_SECRET_FIXTURE} --no-service -- $<TARGET_FILE:pipeline_test>
                                                 --gtest_filter=PipelineNoStore.*)
  set_tests_properties(pipeline_test_keyring pipeline_test_no_service PROPERTIES LABELS bus TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS pipeline_test)
endif()

if(TARGET dictations_test)
  add_test(NAME dictations_test COMMAND ${KALVORA_SECRET_FIXTURE} -- $<TARGET_FILE:dictations_test>)
  set_tests_properties(dictations_test PROPERTIES LABELS bus TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS dictations_test)
endif()
