# One place for how tests are declared: the environment they run with, their labels and time-outs.
#
#   kiv_add_gtest(<target> SOURCES <file>... [LINK <lib>...] [INCLUDES <dir>...] [DEFINITIONS <def>...]
#                 [DEPENDS <target>...] [TIMEOUT <s>] [ENVIRONMENT <VAR=value>...] [LABELS <label>...]
#                 [PREFIX <prefix>] [GROUPS <name:filter[:filter...]>...] [NAME <test>])
#     Builds a GoogleTest program and registers it: with NAME as one test; with GROUPS as one test
#     <PREFIX><name> per group of --gtest_filter patterns; otherwise every case on its own
#     (<PREFIX><Suite.Case>, found at build time).
#
#   kiv_add_e2e(<test> SCRIPT <file.py> | MODULE <unittest module> [ARGS <arg>...]
#               [WORKING_DIRECTORY <dir>] [TIMEOUT <s>] [LOCK <resource>...] [ENVIRONMENT <VAR=value>...]
#               [LABELS <label>...])
#     A test run by a Python program (an end-to-end runner, a tool's own test suite). Exit code 77
#     means skipped (no root, no namespace support); no bytecode is written into the source tree.
#
# Every test gets KIV_TEST_ENVIRONMENT (the Qt platform without a screen) before its own variables.
# Included by each test folder that uses it: the settings below are directory variables.
include(GoogleTest)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(KIV_TEST_ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
set(KIV_TEST_DEFAULT_TIMEOUT 60)
set(KIV_TEST_SKIP_CODE 77)

function(_kiv_test_properties tests timeout environment labels locks)
  if(NOT timeout)
    set(timeout ${KIV_TEST_DEFAULT_TIMEOUT})
  endif()
  set(_env ${KIV_TEST_ENVIRONMENT} ${environment})
  # One property per call: a list value must stay one argument.
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${timeout})
  set_tests_properties(${tests} PROPERTIES ENVIRONMENT "${_env}")
  if(labels)
    set_tests_properties(${tests} PROPERTIES LABELS "${labels}")
  endif()
  if(locks)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()

function(kiv_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;TIMEOUT;NAME"
                        "SOURCES;LINK;INCLUDES;DEFINITIONS;DEPENDS;ENVIRONMENT;LABELS;GROUPS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kiv_add_gtest(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LINK} GTest::gtest)
  if(arg_INCLUDES)
    target_include_directories(${target} PRIVATE ${arg_INCLUDES})
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT ${KIV_TEST_DEFAULT_TIMEOUT})
  endif()

  if(arg_NAME)
    add_test(NAME ${arg_NAME} COMMAND ${target})
    _kiv_test_properties(${arg_NAME} "${arg_TIMEOUT}" "${arg_ENVIRONMENT}" "${arg_LABELS}" "")
  elseif(arg_GROUPS)
    foreach(_group IN LISTS arg_GROUPS)
      string(REPLACE ":" ";" _parts "${_group}")
      list(GET _parts 0 _name)
      list(REMOVE_AT _parts 0)
      string(REPLACE ";" ":" _filter "${_parts}")
      add_test(NAME ${arg_PREFIX}${_name} COMMAND ${target} --gtest_filter=${_filter})
      _kiv_test_properties(${arg_PREFIX}${_name} "${arg_TIMEOUT}" "${arg_ENVIRONMENT}" "${arg_LABELS}" "")
    endforeach()
  else()
    # gtest_discover_tests flattens a list value: the variables travel with escaped separators.
    set(_env ${KIV_TEST_ENVIRONMENT} ${arg_ENVIRONMENT})
    string(REPLACE ";" "\\;" _env "${_env}")
    set(_props TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "${_env}")
    if(arg_LABELS)
      list(APPEND _props LABELS "${arg_LABELS}")
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" PROPERTIES ${_props} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

function(kiv_add_e2e name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCRIPT;MODULE;WORKING_DIRECTORY;TIMEOUT"
                        "ARGS;LOCK;ENVIRONMENT;LABELS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kiv_add_e2e(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_SCRIPT)
    set(_command ${Python3_EXECUTABLE} -B ${arg_SCRIPT} ${arg_ARGS})
  elseif(arg_MODULE)
    set(_command ${Python3_EXECUTABLE} -B -m unittest -v ${arg_MODULE} ${arg_ARGS})
  else()
    message(FATAL_ERROR "kiv_add_e2e(${name}): SCRIPT or MODULE is required")
  endif()
  if(arg_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${_command} WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${_command})
  endif()
  _kiv_test_properties(${name} "${arg_TIMEOUT}" "PYTHONDONTWRITEBYTECODE=1;${arg_ENVIRONMENT}"
                       "${arg_LABELS}" "${arg_LOCK}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${KIV_TEST_SKIP_CODE})
endfunction()
