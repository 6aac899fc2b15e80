# The upload's peak memory for a long dictation (bench/upload_memory.cpp),
# against the local service.
if(NOT KALVORA_MODULES)
  add_executable(upload_memory ${CMAKE_CURRENT_LIST_DIR}/upload_memory.cpp)
  target_link_libraries(upload_memory PRIVATE desktop_lib PkgConfig::CURL)
  target_compile_definitions(upload_memory PRIVATE KALVORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(upload_memory PRIVATE ${KALVORA_WARNINGS})
endif()
