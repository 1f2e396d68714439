# `cmake --install <build> --prefix <prefix>`: the program, its desktop entry (which
# makes it the handler of pendula: links) and its icons.
include(GNUInstallDirs)
set(_packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
install(TARGETS pendula-tracker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_packaging}/app.pendula.tracker.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN ITEMS 32 128 256)
  install(FILES ${_packaging}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME app.pendula.tracker.png)
endforeach()

if(PENDULA_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME packaging_install
    COMMAND ${Python3_EXECUTABLE} ${_packaging}/install_test.py ${PROJECT_BINARY_DIR})
  set_tests_properties(packaging_install PROPERTIES LABELS "shell")
endif()
