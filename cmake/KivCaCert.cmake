# The certificate authority the client trusts besides the system roots, embedded as
# "assets/kivvpn_ca.crt". A build without a usable one would fail every panel request at run time
# ("Unable to load asset"), so the configure step refuses it instead.
#
#   kiv_check_ca_cert(<path> [RELEASE] [DEVELOPMENT_CA <file>])
#
# Stops with FATAL_ERROR unless <path> names a non-empty file holding a PEM certificate
# ("-----BEGIN CERTIFICATE-----"; parsed with openssl when it is installed). RELEASE also refuses
# the development CA: the file DEVELOPMENT_CA names, a copy of it, or any certificate whose
# subject names "Kiv B2B Development".
#
# Usable from a project (include) and from a script (cmake -P), which is how its test runs it.

set(KIV_CA_CERT_HINT "set KIV_CA_CERT to the deployment CA certificate (PEM)")

function(kiv_check_ca_cert path)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RELEASE" "DEVELOPMENT_CA" "")
  if(path STREQUAL "")
    message(FATAL_ERROR "KIV_CA_CERT: no CA certificate given; ${KIV_CA_CERT_HINT}.")
  endif()
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "KIV_CA_CERT: '${path}' does not exist; ${KIV_CA_CERT_HINT}.")
  endif()
  if(IS_DIRECTORY "${path}")
    message(FATAL_ERROR "KIV_CA_CERT: '${path}' is a directory, not a certificate file; ${KIV_CA_CERT_HINT}.")
  endif()
  file(SIZE "${path}" _size)
  if(_size EQUAL 0)
    message(FATAL_ERROR "KIV_CA_CERT: '${path}' is empty; ${KIV_CA_CERT_HINT}.")
  endif()
  file(STRINGS "${path}" _begin REGEX "^-----BEGIN CERTIFICATE-----" LIMIT_COUNT 1)
  file(STRINGS "${path}" _end REGEX "^-----END CERTIFICATE-----" LIMIT_COUNT 1)
  if(NOT _begin OR NOT _end)
    message(FATAL_ERROR
      "KIV_CA_CERT: '${path}' is not a PEM certificate (no BEGIN/END CERTIFICATE lines); ${KIV_CA_CERT_HINT}.")
  endif()

  find_program(KIV_OPENSSL_EXECUTABLE openssl)
  set(_subject "")
  if(KIV_OPENSSL_EXECUTABLE)
    execute_process(COMMAND "${KIV_OPENSSL_EXECUTABLE}" x509 -in "${path}" -noout -subject
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _subject ERROR_VARIABLE _err
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT _rc EQUAL 0)
      string(REGEX REPLACE "\n.*" "" _err "${_err}")
      message(FATAL_ERROR "KIV_CA_CERT: '${path}' is not a readable PEM certificate (openssl: ${_err}); "
                          "${KIV_CA_CERT_HINT}.")
    endif()
  endif()

  if(arg_RELEASE)
    set(_refuse "")
    if(arg_DEVELOPMENT_CA AND EXISTS "${arg_DEVELOPMENT_CA}" AND NOT IS_DIRECTORY "${arg_DEVELOPMENT_CA}")
      file(SHA256 "${path}" _given)
      file(SHA256 "${arg_DEVELOPMENT_CA}" _dev)
      if(_given STREQUAL _dev)
        set(_refuse "it is the development CA generated into the build tree")
      endif()
    endif()
    if(_subject MATCHES "Kiv B2B Development")
      set(_refuse "its subject is the development CA's (${_subject})")
    endif()
    if(_refuse)
      message(FATAL_ERROR "KIV_CA_CERT: a release build refuses '${path}': ${_refuse}; ${KIV_CA_CERT_HINT}.")
    endif()
  endif()
endfunction()

# Script mode: cmake -DKIV_CA_CERT=<path> [-DKIV_RELEASE_BUILD=ON] [-DKIV_DEV_CA=<file>] -P KivCaCert.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(_args)
  if(KIV_RELEASE_BUILD)
    list(APPEND _args RELEASE)
  endif()
  if(KIV_DEV_CA)
    list(APPEND _args DEVELOPMENT_CA "${KIV_DEV_CA}")
  endif()
  kiv_check_ca_cert("${KIV_CA_CERT}" ${_args})
  message(STATUS "KIV_CA_CERT: '${KIV_CA_CERT}' accepted")
endif()
