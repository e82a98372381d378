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

# tvx_set_warnings(DIR): the project's warning flags on every target built under DIR
# (called once at the end of the top-level list, so targets added anywhere get them).
# TVX_WERROR turns them into errors; CI sets it, a user's build does not.
function(tvx_set_warnings dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${t} PRIVATE -Wall -Wextra $<$<BOOL:${TVX_WERROR}>:-Werror>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tvx_set_warnings("${sub}")
  endforeach()
endfunction()
