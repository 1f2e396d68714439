# `cmake --install <build> --prefix <prefix>`: the program, its desktop entry (which
# makes it the handler of pendula: links), its icons, the software-centre metadata, the
# manual page and the documents a distribution package carries. The .deb is made from
# these same rules (packaging/linux/package.cmake), so both lay out the same tree.
include(GNUInstallDirs)
set(_packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
set(_generated ${PROJECT_BINARY_DIR}/packaging)
# Directories the install creates are world-readable whatever the umask of the person
# building; a group-writable /usr/share/... in a package is refused by lintian and is
# wrong on a shared machine.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Named after the program, not the CMake project (whose name has an underscore).
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/pendula-tracker)

# The release history is kept by hand in the changelog; its newest entry gives the
# release that the metadata and the manual page name.
set(_changelog ${_packaging}/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_changelog} ${_packaging}/app.pendula.tracker.metainfo.xml.in ${_packaging}/pendula-tracker.1.in)
file(STRINGS ${_changelog} _changelog_lines)
list(GET _changelog_lines 0 _newest)
string(REGEX MATCH "^pendula-tracker \\(([^)]+)\\)" _ "${_newest}")
set(PENDULA_RELEASE_VERSION "${CMAKE_MATCH_1}")
set(PENDULA_RELEASE_DATE "")
foreach(line IN LISTS _changelog_lines)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(_day ${CMAKE_MATCH_1})
    set(_year ${CMAKE_MATCH_3})
    set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND _months ${CMAKE_MATCH_2} _month)
    math(EXPR _month "${_month} + 1")
    string(LENGTH "${_day}" _len)
    if(_len EQUAL 1)
      set(_day "0${_day}")
    endif()
    if(_month LESS 10)
      set(_month "0${_month}")
    endif()
    set(PENDULA_RELEASE_DATE "${_year}-${_month}-${_day}")
    set(PENDULA_RELEASE_MONTH "${CMAKE_MATCH_2} ${_year}")
    break()
  endif()
endforeach()
if(NOT PENDULA_RELEASE_VERSION STREQUAL PENDULA_SETTING_version OR PENDULA_RELEASE_DATE STREQUAL "")
  message(WARNING "packaging/linux/changelog: the newest entry (${PENDULA_RELEASE_VERSION}) "
                  "does not describe version ${PENDULA_SETTING_version} of config/settings.json "
                  "with a dated sign-off line; add an entry for this release")
endif()

configure_file(${_packaging}/app.pendula.tracker.metainfo.xml.in
               ${_generated}/app.pendula.tracker.metainfo.xml @ONLY)
configure_file(${_packaging}/pendula-tracker.1.in ${_generated}/pendula-tracker.1 @ONLY)
# gzip -n leaves out the name and time stamp, so the same sources give the same bytes.
foreach(pair IN ITEMS "${_generated}/pendula-tracker.1|pendula-tracker.1.gz"
                      "${_changelog}|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 _in)
  list(GET pair 1 _out)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${_in} OUTPUT_FILE ${_generated}/${_out}
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${_in} failed: ${_rc}")
  endif()
endforeach()

install(TARGETS pendula-tracker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The engine-settings library, private to the program, which finds it through its RUNPATH
# ($ORIGIN/../lib/pendula-tracker/lib). A folder below the program's own: a library right
# under lib/ would have the package run ldconfig, as if it were for other programs too.
install(TARGETS pendula-engine-settings LIBRARY DESTINATION lib/pendula-tracker/lib
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Found by the program as ../lib/pendula-tracker/web-process from its own folder (main.cpp):
# a private module, so the same place whatever the distribution's library folder is.
install(TARGETS pendula-web-process LIBRARY DESTINATION lib/pendula-tracker/web-process
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A stripped install (the package) also drops the compiler's version notes, as Debian's
# own package builds do; they only add bytes.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file IN ITEMS ${CMAKE_INSTALL_BINDIR}/pendula-tracker
                            lib/pendula-tracker/lib/libpendula-engine-settings.so
                            lib/pendula-tracker/web-process/libpendula-web-process.so)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
          RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR \"objcopy of \${file} failed: \${rc}\")
        endif()
      endforeach()
    endif()")
endif()
install(FILES ${_packaging}/app.pendula.tracker.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN ITEMS 32 128 256)
  install(FILES ${_packaging}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME app.pendula.tracker.png)
endforeach()
install(FILES ${_generated}/app.pendula.tracker.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_generated}/pendula-tracker.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_packaging}/copyright ${_generated}/changelog.gz DESTINATION ${_docdir})

if(PENDULA_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME packaging_install
    COMMAND ${Python3_EXECUTABLE} ${_packaging}/install_test.py ${PROJECT_BINARY_DIR})
  set_tests_properties(packaging_install PROPERTIES LABELS "shell")
endif()
