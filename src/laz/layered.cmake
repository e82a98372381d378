# Layered (LAS 1.4) chunk codec: part of tvx_laz, with its own test suite.
target_sources(tvx_laz PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/layered_point14.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layered_rgb14.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layered_wavepacket14.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layered_byte14.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layered_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_compressor.cpp
)

tvx_test(tvx_laz_layered_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/layered_test.cpp LIBS tvx_laz)

if(TVX_TESTS)
  # laz-perf, an independent decoder, reads LAZ files built from our chunks.
  add_executable(tvx_laz_layered_sample_writer ${CMAKE_CURRENT_LIST_DIR}/layered_sample_writer.cpp)
  target_link_libraries(tvx_laz_layered_sample_writer PRIVATE tvx_laz)
  target_compile_definitions(tvx_laz_layered_sample_writer PRIVATE TVX_FIXTURES_DIR="${TVX_FIXTURES_DIR}")
  set(_layered_samples ${CMAKE_CURRENT_BINARY_DIR}/layered_samples)
  add_test(NAME tvx_laz_layered_write_samples
           COMMAND tvx_laz_layered_sample_writer ${_layered_samples})
  set_tests_properties(tvx_laz_layered_write_samples PROPERTIES FIXTURES_SETUP laz_layered_samples)
  add_test(NAME tvx_laz_layered_lazperf_check
           COMMAND node ${CMAKE_CURRENT_LIST_DIR}/layered_lazperf_check.mjs ${_layered_samples}
                   ${TVX_FIXTURES_DIR})
  set_tests_properties(tvx_laz_layered_lazperf_check PROPERTIES
                       FIXTURES_REQUIRED laz_layered_samples
                       ENVIRONMENT "NODE_PATH=${TVX_NODE_MODULES}")
endif()

tvx_fuzzer(fuzz_laz_layered SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_laz_layered.cpp LIBS tvx_laz)
