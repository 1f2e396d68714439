# The program: the start-up order wired to the GTK shell and the Linux services.
# Included by core/main/CMakeLists.txt.
if(NOT PENDULA_BUILD_GUI)
  return()
endif()

add_executable(pendula-tracker ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_include_directories(pendula-tracker PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(pendula-tracker PRIVATE
  pendula_shell_gtk pendula_embedded_ui pendula_linux_instance pendula_linux_input
  pendula_startup pendula_commands_real pendula_app_paths pendula_settings)

include(${PROJECT_SOURCE_DIR}/packaging/linux/install.cmake)
if(PENDULA_BUILD_TESTS)
  # The install check is defined by the packaging rules read just above, so its time
  # limit is set from here, in the folder the test belongs to.
  set_tests_properties(packaging_install PROPERTIES TIMEOUT 120)
endif()

if(PENDULA_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # Needs no display: the answers come before the program would open one.
  add_test(NAME tracker_command_line
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/command_line_program_test.py
            --app $<TARGET_FILE:pendula-tracker>
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(tracker_command_line PROPERTIES LABELS "shell" TIMEOUT 240)
  foreach(suite IN ITEMS commands instance lifecycle attention handover)
    add_test(NAME tracker_${suite}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display --wm --
              ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/shell/gtk/tests/test_tracker_${suite}.py
              --app $<TARGET_FILE:pendula-tracker>
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(tracker_${suite} PROPERTIES LABELS "shell;e2e" TIMEOUT 180)
  endforeach()
endif()
