# shell/: argument extraction, bounded argument parsing, the Asio runtime and the command
# dispatcher (pendula_shell), and the recording fake for the core's tests (pendula_shell_fake).
add_library(pendula_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/asio_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/command_dispatcher.cpp)
target_link_libraries(pendula_shell PUBLIC pendula_shell_headers)

add_library(pendula_shell_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/src/fake.cpp)
target_include_directories(pendula_shell_fake PUBLIC ${CMAKE_CURRENT_LIST_DIR}/fake/include)
target_link_libraries(pendula_shell_fake PUBLIC pendula_shell)

if(PENDULA_BUILD_TESTS)
  pendula_add_test(pendula_shell_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/arguments_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/src/asio_runtime_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/src/command_dispatcher_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fake/src/fake_test.cpp
    LIBS pendula_shell pendula_shell_fake
    LABELS unit)
endif()
