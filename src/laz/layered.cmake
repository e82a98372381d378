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
