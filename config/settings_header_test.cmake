# cmake -DWORK=<scratch folder> -P config/settings_header_test.cmake: the generated native
# settings carry the API base and desktop-login page that a build's overrides ask for.
if(NOT WORK)
  message(FATAL_ERROR "pass -DWORK=<scratch folder>")
endif()
set(probe ${CMAKE_CURRENT_LIST_DIR}/settings_probe)
file(READ ${CMAKE_CURRENT_LIST_DIR}/settings.json json)
string(JSON default_base GET "${json}" defaultApiBase)
string(JSON default_login GET "${json}" desktopLoginUrl)

set(failures 0)
set(n 0)
# expect(<api base override> <desktop-login override> <api base> <desktop-login page>)
function(expect base login want_base want_login)
  math(EXPR n "${n} + 1")
  set(n ${n} PARENT_SCOPE)
  set(dir ${WORK}/case-${n})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${probe} -B ${dir}
                          "-DPENDULA_API_BASE=${base}" "-DPENDULA_DESKTOP_LOGIN_URL=${login}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "[${base}] [${login}]: configure failed: ${err}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
    return()
  endif()
  file(READ ${dir}/generated/pendula/settings.hpp header)
  foreach(pair IN ITEMS "default_api_base|${want_base}" "desktop_login_url|${want_login}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 want)
    string(FIND "${header}" "inline constexpr std::string_view ${name} = \"${want}\";" at)
    if(at EQUAL -1)
      message(SEND_ERROR "[${base}] [${login}]: ${name} is not \"${want}\" in\n${header}")
      math(EXPR failures "${failures} + 1")
      set(failures ${failures} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

expect("" "" "${default_base}" "${default_login}")
expect("${default_base}" "" "${default_base}" "${default_login}")
expect("http://127.0.0.1:47615/api/v1" "" "http://127.0.0.1:47615/api/v1"
       "http://127.0.0.1:47615/auth/desktop-login")
expect(" https://Staging.Example.TEST/tenant/api/v1/ " "" "https://Staging.Example.TEST/tenant/api/v1/"
       "https://staging.example.test/auth/desktop-login")
expect("http://127.0.0.1:47615/api/v1" "https://login.example.test/desktop"
       "http://127.0.0.1:47615/api/v1" "https://login.example.test/desktop")
expect("" "http://127.0.0.1:5000/auth/desktop-login" "${default_base}"
       "http://127.0.0.1:5000/auth/desktop-login")

# A base that names no web origin stops the configure with the reason.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${probe} -B ${WORK}/refused
                        "-DPENDULA_API_BASE=127.0.0.1:47615/api/v1"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(status EQUAL 0 OR NOT err MATCHES "PENDULA_API_BASE is not an absolute URL")
  message(SEND_ERROR "a base without a scheme was not refused: ${status} ${err}")
  math(EXPR failures "${failures} + 1")
endif()

file(REMOVE_RECURSE ${WORK})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} settings header check(s) failed")
endif()
message(STATUS "settings header: all cases pass")
