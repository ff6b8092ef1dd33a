# Runs cmake/KivCaCert.cmake in script mode once per case and checks that it accepts the file or
# stops with a message naming the fault.
#   cmake -DMODULE=<KivCaCert.cmake> -DWORK=<scratch dir> -DDEV_CA_DIR=<make-dev-ca output>
#         [-DSOURCE_DIR=<project> -DGENERATOR=<g> -DC_COMPILER=<cc> -DCXX_COMPILER=<c++>] -P this
cmake_minimum_required(VERSION 3.25)
foreach(v MODULE WORK DEV_CA_DIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
set(dev "${DEV_CA_DIR}/ca.crt")
set(other "${DEV_CA_DIR}/rogue-ca.crt")  # a CA that is not the development one
foreach(f "${dev}" "${other}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "fixture ${f} is missing (made by tools/panel/make-dev-ca at configure time)")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/a-directory.crt")
file(WRITE "${WORK}/empty.crt" "")
file(WRITE "${WORK}/text.crt" "not a certificate\n")
file(READ "${DEV_CA_DIR}/ca.key" _key)
file(WRITE "${WORK}/key.pem" "${_key}")
file(WRITE "${WORK}/garbled.crt" "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
file(COPY_FILE "${dev}" "${WORK}/copied-dev-ca.crt")
file(READ "${other}" _other)
string(REPLACE "\n" "\r\n" _crlf "${_other}")
file(WRITE "${WORK}/crlf.crt" "${_crlf}")

find_program(KIV_OPENSSL_EXECUTABLE openssl)

# name | KIV_CA_CERT | release | expected: "accepted" or a part of the message
set(cases
  "not given||OFF|no CA certificate given"
  "missing|${WORK}/absent.crt|OFF|does not exist"
  "empty|${WORK}/empty.crt|OFF|is empty"
  "directory|${WORK}/a-directory.crt|OFF|is a directory"
  "plain text|${WORK}/text.crt|OFF|is not a PEM certificate"
  "private key|${WORK}/key.pem|OFF|is not a PEM certificate"
  "development CA, development build|${dev}|OFF|accepted"
  "other CA, development build|${other}|OFF|accepted"
  "CRLF line ends|${WORK}/crlf.crt|OFF|accepted"
  "development CA, release build|${dev}|ON|release build refuses"
  "copy of the development CA, release build|${WORK}/copied-dev-ca.crt|ON|release build refuses"
  "other CA, release build|${other}|ON|accepted"
  "missing, release build|${WORK}/absent.crt|ON|does not exist")
if(KIV_OPENSSL_EXECUTABLE)
  list(APPEND cases "markers around garbage|${WORK}/garbled.crt|OFF|is not a readable PEM certificate")
endif()

set(failures "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  list(GET parts 2 release)
  list(GET parts 3 expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DKIV_CA_CERT=${file}" "-DKIV_RELEASE_BUILD=${release}"
                          "-DKIV_DEV_CA=${dev}" -P "${MODULE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " err_line "${err}")
  if(expected STREQUAL "accepted")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: refused: ${err_line}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${name}: accepted, expected '${expected}'")
  else()
    string(FIND "${err_line}" "${expected}" at)
    string(FIND "${err_line}" "KIV_CA_CERT" named)
    if(at EQUAL -1 OR named EQUAL -1)
      list(APPEND failures "${name}: message lacks '${expected}': ${err_line}")
    endif()
  endif()
endforeach()

# The project's own configure step stops before anything else is configured, with the same message.
if(DEFINED SOURCE_DIR)
  foreach(c "missing|${WORK}/absent.crt|does not exist" "empty|${WORK}/empty.crt|is empty")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    list(GET parts 2 expected)
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK}/configure-${name}" -G "${GENERATOR}"
                            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
                            -DKIV_BUILD_TESTS=OFF "-DKIV_CA_CERT=${file}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \t\r\n]+" " " err_line "${err}")
    string(FIND "${err_line}" "KIV_CA_CERT: '${file}' ${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      list(APPEND failures "configure with ${name} KIV_CA_CERT: rc ${rc}: ${err_line}")
    endif()
    list(APPEND cases "configure ${name}")
  endforeach()
endif()

if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "CA certificate check:\n  ${text}")
endif()
list(LENGTH cases n)
message(STATUS "CA certificate check: ${n} cases as expected")
