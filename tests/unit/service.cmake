# The local Kalvora service's own checks (tests/service), with the client
# tests that use it. Each run starts its own service on a free port.
if(TARGET api_test)
  find_program(KALVORA_NODE node REQUIRED)
  add_test(NAME service_test COMMAND ${KALVORA_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/tests/service/server.test.mjs)
  set_tests_properties(service_test PROPERTIES LABELS service TIMEOUT 120)
endif()
