# tvx_test(NAME SOURCES... LIBS libs...): a GoogleTest executable registered with ctest.
# Tests get TVX_FIXTURES_DIR, TVX_SOURCE_DIR, TVX_BINARY_DIR and TVX_NODE_MODULES as compile
# definitions.
function(tvx_test name)
  if(NOT TVX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TVX_FIXTURES_DIR="${TVX_FIXTURES_DIR}"
    TVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TVX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TVX_NODE_MODULES="${TVX_NODE_MODULES}")
  # Test names carry their suite's name so `ctest -R tvx_<name>` picks one subsystem.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# tvx_fuzzer(NAME SOURCES... LIBS libs...): a libFuzzer target, built only with TVX_FUZZ.
function(tvx_fuzzer name)
  if(NOT TVX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TVX_FUZZERS ${name})
endfunction()
