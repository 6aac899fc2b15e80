# Against a real sound server: the wrapper starts a private PulseAudio server
# for the test and stops it afterwards. audio_alsa_pulse_test captures
# through it; sound_server_pulse_test covers the microphone list, the chosen
# source's recording and the dictation sounds.
foreach(test audio_alsa_pulse_test sound_server_pulse_test)
  if(TARGET ${test})
    add_test(NAME ${test} COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_private_pulse $<TARGET_FILE:${test}>)
    set_tests_properties(${test} PROPERTIES LABELS pulse TIMEOUT 120)
    set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS ${test})
  endif()
endforeach()
