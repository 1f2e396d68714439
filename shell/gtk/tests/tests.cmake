# Whole-system tests of the shell: real program, Xvfb + openbox, a private session bus,
# WebKitWebDriver for the page and gdbus for the tray.
if(NOT PENDULA_BUILD_TESTS)
  return()
endif()

# The test program serves a fixed page of its own, whatever UI build is around: the
# tests speak the bridge protocol themselves and must be the page's only client.
set(_test_table ${CMAKE_CURRENT_BINARY_DIR}/shell_test_page_table.cpp)
file(GLOB_RECURSE _test_page CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/page/*)
add_custom_command(OUTPUT ${_test_table}
  COMMAND pendula-embed-generator --dir ${CMAKE_CURRENT_LIST_DIR}/page
          --icon ${PROJECT_SOURCE_DIR}/packaging/linux/icons/32x32.rgba --out ${_test_table}
  DEPENDS pendula-embed-generator ${_test_page} ${PROJECT_SOURCE_DIR}/packaging/linux/icons/32x32.rgba
  VERBATIM)
add_executable(pendula-shell-test-app ${CMAKE_CURRENT_LIST_DIR}/shell_test_app.cpp ${_test_table})
target_link_libraries(pendula-shell-test-app PRIVATE pendula_shell_gtk pendula_embedded_lookup)
# The web process's module wherever the build put it (the test program is never installed).
add_dependencies(pendula-shell-test-app pendula-web-process)
target_compile_definitions(pendula-shell-test-app PRIVATE
  PENDULA_TEST_WEB_PROCESS_EXTENSIONS="$<TARGET_FILE_DIR:pendula-web-process>")

add_executable(sni-watcher-stub ${CMAKE_CURRENT_LIST_DIR}/sni_watcher_stub.cpp)
target_link_libraries(sni-watcher-stub PRIVATE PkgConfig::GTK3)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(suite IN ITEMS bridge window tray)
  add_test(NAME shell_gtk_${suite}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display --wm --
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_shell_${suite}.py
            --app $<TARGET_FILE:pendula-shell-test-app> --watcher $<TARGET_FILE:sni-watcher-stub>
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(shell_gtk_${suite} PROPERTIES LABELS "shell;e2e" TIMEOUT 120)
endforeach()
