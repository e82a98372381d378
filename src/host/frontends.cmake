# Front ends of the framework: the browser page (always) and the desktop window
# on WebKitGTK 4.1 and GTK 3 (with TVX_HOST); then the program, which picks one
# of them or the command line.
add_library(tvx_host STATIC
  access.cpp context.cpp page_scripts.cpp fs_backend.cpp http_util.cpp json_text.cpp browser.cpp
  browser_dialog.cpp)
target_include_directories(tvx_host PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tvx_host PUBLIC tvx_framework tvx_assets tvx_common tvx_net)

add_executable(tervanolix main.cpp entry.cpp)
set_target_properties(tervanolix PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
target_link_libraries(tervanolix PRIVATE tvx_app ${CMAKE_DL_LIBS})

if(TVX_HOST)
  # The window lives in a module beside the program, loaded only when the window
  # opens: the command line and the browser page never load GTK or WebKit. The
  # module takes the framework and the front-end helpers from the program, which
  # therefore exports its symbols and carries all of tvx_host.
  pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  add_library(tvx_desktop OBJECT desktop.cpp)
  set_target_properties(tvx_desktop PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(tvx_desktop PUBLIC tvx_host PkgConfig::WEBKITGTK)

  add_library(tervanolix_desktop MODULE desktop_module.cpp $<TARGET_OBJECTS:tvx_desktop>)
  target_include_directories(tervanolix_desktop PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tervanolix_desktop PRIVATE PkgConfig::WEBKITGTK nlohmann_json::nlohmann_json)
  set_target_properties(tervanolix_desktop PROPERTIES
    PREFIX "" OUTPUT_NAME tervanolix-desktop
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

  set_target_properties(tervanolix PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(tervanolix PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tvx_host>")
  target_compile_definitions(tervanolix PRIVATE TVX_HAVE_DESKTOP)
  add_dependencies(tervanolix tervanolix_desktop)
else()
  target_link_libraries(tervanolix PRIVATE tvx_host)
endif()

tvx_test(tvx_host_tests SOURCES access_test.cpp http_util_test.cpp browser_test.cpp
         LIBS tvx_host tvx_app)

if(TVX_TESTS)
  # The converter page in headless Chromium against `tervanolix --browser`.
  find_program(TVX_NODE node REQUIRED)
  add_test(NAME tvx_host_browser_e2e
           COMMAND "${TVX_NODE}" "${CMAKE_CURRENT_SOURCE_DIR}/e2e/browser_e2e_test.mjs"
                   "$<TARGET_FILE:tervanolix>" "${TVX_FIXTURES_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  set_tests_properties(tvx_host_browser_e2e PROPERTIES TIMEOUT 900
                       ENVIRONMENT "NODE_PATH=${TVX_NODE_MODULES}")
endif()

if(TVX_TESTS AND TVX_HOST)
  # The window on an Xvfb display that the test starts; GTK and WebKit keep
  # process-lifetime allocations that the leak checker would report, and
  # JavaScriptCore trips the vptr check on code it shares with the program.
  add_executable(tvx_host_desktop_tests desktop_test.cpp desktop_stop_test.cpp)
  target_include_directories(tvx_host_desktop_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tvx_host_desktop_tests PRIVATE tvx_desktop tvx_app GTest::gtest
                        GTest::gtest_main Threads::Threads)
  target_compile_definitions(tvx_host_desktop_tests PRIVATE
    TVX_FIXTURES_DIR="${TVX_FIXTURES_DIR}" TVX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME tvx_host_desktop_xvfb COMMAND tvx_host_desktop_tests)
  set_tests_properties(tvx_host_desktop_xvfb PROPERTIES TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/desktop_test_ubsan.supp")
endif()
