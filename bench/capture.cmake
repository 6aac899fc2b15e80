# Capture benchmarks (block conversion, recorder start), the soak program
# that bench/soak_capture runs against a private sound server, and the device
# start that bench/hotkey takes as the floor of a dictation's capture start.
set(capture_modules_present TRUE)
if(KALVORA_MODULES)
  foreach(m audio_alsa recorder)
    if(NOT m IN_LIST KALVORA_MODULES)
      set(capture_modules_present FALSE)
    endif()
  endforeach()
endif()

if(capture_modules_present)
  find_package(benchmark REQUIRED)
  add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
  target_link_libraries(capture_bench PRIVATE desktop_lib benchmark::benchmark)
  target_compile_options(capture_bench PRIVATE ${KALVORA_WARNINGS})

  add_executable(capture_soak ${CMAKE_CURRENT_LIST_DIR}/capture_soak.cpp)
  target_link_libraries(capture_soak PRIVATE desktop_lib)
  target_compile_options(capture_soak PRIVATE ${KALVORA_WARNINGS})

  add_executable(capture_open ${CMAKE_CURRENT_LIST_DIR}/capture_open.cpp)
  target_link_libraries(capture_open PRIVATE desktop_lib)
  target_compile_options(capture_open PRIVATE ${KALVORA_WARNINGS})
endif()
