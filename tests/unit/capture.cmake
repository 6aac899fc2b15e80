# Capture through a real sound server: the wrapper starts a private
# PulseAudio server for the test and stops it afterwards.
if(TARGET audio_alsa_pulse_test)
  add_test(NAME audio_alsa_pulse_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_private_pulse
                                              $<TARGET_FILE:audio_alsa_pulse_test>)
  set_tests_properties(audio_alsa_pulse_test PROPERTIES LABELS pulse TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS audio_alsa_pulse_test)
endif()
# The sound server's microphone list, the chosen source's recording and the
# dictation sounds, against the same kind of private server.
if(TARGET sound_server_pulse_test)
  add_test(NAME sound_server_pulse_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_private_pulse
                                                $<TARGET_FILE:sound_server_pulse_test>)
  set_tests_properties(sound_server_pulse_test PROPERTIES LABELS pulse TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY KALVORA_CUSTOM_TESTS sound_server_pulse_test)
endif()
