# The portal backends against tests/fakes/fake_portal.py on a private session
# bus (with-secret-service --no-service gives the bus, and nothing on it is
# bus-activated); each test starts the fake it needs.
foreach(name portal_keyhook_test portal_typing_test portal_request_test)
  if(TARGET ${name})
    add_test(NAME ${name} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/with-secret-service --no-service --
                                  $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS bus TIMEOUT 120)
    set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS ${name})
  endif()
endforeach()
