# Whole-system tests of the shell: real program, Xvfb + openbox, a private session bus,
# WebKitWebDriver for the page and gdbus for the tray.
if(NOT PENDULA_BUILD_TESTS)
  return()
endif()

add_executable(pendula-shell-test-app ${CMAKE_CURRENT_LIST_DIR}/shell_test_app.cpp)
target_link_libraries(pendula-shell-test-app PRIVATE pendula_shell_gtk pendula_embedded_ui)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(suite IN ITEMS bridge window tray)
  add_test(NAME shell_gtk_${suite}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display --wm --
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_shell_${suite}.py
            --app $<TARGET_FILE:pendula-shell-test-app>
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(shell_gtk_${suite} PROPERTIES LABELS "shell;e2e" TIMEOUT 120)
endforeach()
