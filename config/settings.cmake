# Reads config/settings.json and writes <build>/generated/pendula/settings.hpp.
# PENDULA_API_BASE overrides the default API base (make run and the tests point it
# at the local reference backend).
set(_settings_file ${PROJECT_SOURCE_DIR}/config/settings.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_settings_file})
file(READ ${_settings_file} _settings_json)

set(PENDULA_API_BASE "" CACHE STRING "Override of the default API base URL")

set(_settings_keys
  applicationIdentifier productName packageName version description defaultApiBase
  serviceSiteHost desktopLoginUrl helpUrl developersUrl termsUrl privacyUrl
  googleAccountsHost googleAccountsCountryStem firebaseHostingDomain disableGoogleAuth)
set(_settings_body "")
foreach(key IN LISTS _settings_keys)
  string(JSON value GET "${_settings_json}" ${key})
  if(key STREQUAL "defaultApiBase" AND NOT PENDULA_API_BASE STREQUAL "")
    set(value "${PENDULA_API_BASE}")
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
