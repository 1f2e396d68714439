# The Debian package: `make package`, or `cpack --config <build>/CPackConfig.cmake` in a
# build folder. It holds exactly what the install rules lay out (install.cmake) under
# /usr; the Depends field is worked out from the program's libraries by dpkg-shlibdeps.
if(NOT TARGET pendula-tracker)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME pendula-tracker)
set(CPACK_PACKAGE_VERSION ${PENDULA_SETTING_version})
set(CPACK_PACKAGE_VENDOR Pendula)
set(CPACK_PACKAGE_CONTACT "Pendula <support@pendula.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://pendula.app/)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Tools the program runs rather than links, so dpkg-shlibdeps cannot see them: xdg-open
# opens links and xdg-mime claims pendula: links, scrot takes the screenshots, xprop
# and xdotool name the window in front.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, scrot, x11-utils, xdotool")
# A Debian synopsis does not start with an article.
string(REGEX REPLACE "^(A|An|The) " "" _synopsis "${PENDULA_SETTING_description}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_synopsis}
Pendula Tracker records the time spent on the projects and tasks of a Pendula
organisation. While its timer runs it counts keyboard and mouse-button presses
into an activity score, notes the window in front, takes screenshots (blurred
when the project asks for it) and keeps whatever cannot reach the service in a
queue until the network returns. It runs on X11 desktops and shows the running
time in the tray.")

# With the Ninja generator of every preset, cpack packs the tree as it is and builds
# nothing, which lets the package test pack the build the other suites are running from;
# `make package` builds the program itself just before.
include(CPack)

if(PENDULA_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME packaging_deb
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/package_test.py ${PROJECT_BINARY_DIR}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(packaging_deb PROPERTIES LABELS "package" TIMEOUT 600)
endif()
