# Reads config/settings.json and writes <build>/generated/pendula/settings.hpp.
# PENDULA_API_BASE overrides the default API base (make run and the tests point it
# at the local reference backend). The desktop-login page then moves with it to that
# backend's origin, unless PENDULA_DESKTOP_LOGIN_URL names the page itself; the UI build
# (ui/config/build-settings.ts) takes the same two overrides from its environment.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_login.cmake)
set(_settings_file ${CMAKE_CURRENT_LIST_DIR}/settings.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_settings_file})
file(READ ${_settings_file} _settings_json)

set(PENDULA_API_BASE "" CACHE STRING "Override of the default API base URL")
set(PENDULA_DESKTOP_LOGIN_URL "" CACHE STRING
  "Override of the desktop-login page (default: the API base's own page when it is overridden)")

string(STRIP "${PENDULA_API_BASE}" _api_base_override)
string(STRIP "${PENDULA_DESKTOP_LOGIN_URL}" _desktop_login_override)
string(JSON _default_api_base GET "${_settings_json}" defaultApiBase)
if(_desktop_login_override STREQUAL "" AND NOT _api_base_override STREQUAL ""
   AND NOT _api_base_override STREQUAL _default_api_base)
  pendula_desktop_login_for("${_api_base_override}" _desktop_login_override _why)
  if(NOT _why STREQUAL "")
    message(FATAL_ERROR "${_why}")
  endif()
endif()

set(_settings_keys
  applicationIdentifier productName packageName version description defaultApiBase
  serviceSiteHost desktopLoginUrl helpUrl developersUrl termsUrl privacyUrl
  googleAccountsHost googleAccountsCountryStem firebaseHostingDomain disableGoogleAuth)
set(_settings_body "")
foreach(key IN LISTS _settings_keys)
  string(JSON value GET "${_settings_json}" ${key})
  if(key STREQUAL "defaultApiBase" AND NOT _api_base_override STREQUAL "")
    set(value "${_api_base_override}")
  elseif(key STREQUAL "desktopLoginUrl" AND NOT _desktop_login_override STREQUAL "")
    set(value "${_desktop_login_override}")
  endif()
  # camelCase -> snake_case for the C++ names
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" cname "${key}")
  string(TOLOWER "${cname}" cname)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(APPEND _settings_body "inline constexpr std::string_view ${cname} = \"${value}\";\n")
  set(PENDULA_SETTING_${cname} "${value}")
endforeach()

set(_settings_out ${PROJECT_BINARY_DIR}/generated/pendula/settings.hpp)
set(_settings_text "// Generated from config/settings.json by config/settings.cmake; do not edit.
#pragma once
#include <string_view>

namespace pendula::settings {
${_settings_body}}  // namespace pendula::settings
")
file(CONFIGURE OUTPUT ${_settings_out} CONTENT "${_settings_text}")

add_library(pendula_settings INTERFACE)
target_include_directories(pendula_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)

if(PENDULA_BUILD_TESTS)
  add_test(NAME settings_desktop_login
    COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_LIST_DIR}/desktop_login_test.cmake)
  add_test(NAME settings_header_overrides
    COMMAND ${CMAKE_COMMAND} -DWORK=${PROJECT_BINARY_DIR}/settings-header-test
            -P ${CMAKE_CURRENT_LIST_DIR}/settings_header_test.cmake)
  set_tests_properties(settings_desktop_login settings_header_overrides PROPERTIES
    LABELS unit TIMEOUT 120)
endif()
