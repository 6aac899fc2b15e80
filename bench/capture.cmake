# Capture benchmarks (block conversion, recorder start) and the soak program
# that bench/soak_capture runs against a private sound server.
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
endif()
