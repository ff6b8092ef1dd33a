# One place for how tests are declared: the environment they run with, their labels and time-outs.
#
#   kiv_add_gtest(<target> SOURCES <file>... [LINK <lib>...] [INCLUDES <dir>...] [DEFINITIONS <def>...]
#                 [DEPENDS <target>...] [TIMEOUT <s>] [ENVIRONMENT <VAR=value>...] [LABELS <label>...]
#                 [PREFIX <prefix>] [GROUPS <name:filter[:filter...]>...] [NAME <test>] [HEADERS_ONLY])
#     Builds a GoogleTest program and registers it: with NAME as one test; with GROUPS as one test
#     <PREFIX><name> per group of --gtest_filter patterns; otherwise every case on its own
#     (<PREFIX><Suite.Case>, found at build time; these carry KIV_TEST_ENVIRONMENT alone).
#
#     Every such program includes the test-support headers as "support/<name>.h" and links
#     kiv_test_support when the client is built (HEADERS_ONLY: the headers alone, as the guard's
#     tests, which link no Qt).
#
#   kiv_add_e2e(<test> SCRIPT <file.py> | MODULE <unittest module> | COMMAND <program> [<arg>...]
#               [ARGS <arg>...] [WORKING_DIRECTORY <dir>] [TIMEOUT <s>] [LOCK <resource>...]
#               [ENVIRONMENT <VAR=value>...] [LABELS <label>...])
#     A test run by a program of its own: a Python runner (an end-to-end runner, a tool's own test
#     suite) or any COMMAND (a CMake script, a shell script). Exit code 77 means skipped (no root,
#     no namespace support); no bytecode is written into the source tree. Not for a fuzz target:
#     libFuzzer ends a run that found a fault with 77, which would read as skipped.
#
# Every test gets KIV_TEST_ENVIRONMENT (the Qt platform without a screen) before its own variables.
# Included once by tests/CMakeLists.txt: the settings below are directory variables.
include_guard(GLOBAL)
include(GoogleTest)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(KIV_TEST_ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
set(KIV_TEST_DEFAULT_TIMEOUT 60)
set(KIV_TEST_SKIP_CODE 77)
# The folder above tests/support: headers are included as "support/<name>.h".
set(KIV_TEST_SUPPORT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/../tests")
# Listed with a program that takes the headers alone, so that the class-name check reads them.
file(GLOB KIV_TEST_SUPPORT_HEADERS CONFIGURE_DEPENDS "${KIV_TEST_SUPPORT_INCLUDE}/support/*.h")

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
  cmake_parse_arguments(PARSE_ARGV 1 arg "HEADERS_ONLY" "PREFIX;TIMEOUT;NAME"
                        "SOURCES;LINK;INCLUDES;DEFINITIONS;DEPENDS;ENVIRONMENT;LABELS;GROUPS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kiv_add_gtest(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${target} ${arg_SOURCES})
  if(arg_HEADERS_ONLY OR NOT TARGET kiv_test_support)
    target_sources(${target} PRIVATE ${KIV_TEST_SUPPORT_HEADERS})
  else()
    list(APPEND arg_LINK kiv_test_support)
  endif()
  # GTest::gtest_main brings GTest::gtest itself.
  if(NOT "GTest::gtest_main" IN_LIST arg_LINK)
    list(APPEND arg_LINK GTest::gtest)
  endif()
  target_link_libraries(${target} PRIVATE ${arg_LINK})
  target_include_directories(${target} PRIVATE "${KIV_TEST_SUPPORT_INCLUDE}")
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
    # gtest_discover_tests passes its properties through a command line and a generated script,
    # which split a list value: one variable is all a discovered test can carry.
    set(_env ${KIV_TEST_ENVIRONMENT} ${arg_ENVIRONMENT})
    list(LENGTH _env _count)
    list(LENGTH arg_LABELS _labels)
    if(_count GREATER 1 OR _labels GREATER 1)
      message(FATAL_ERROR "kiv_add_gtest(${target}): discovered tests take one environment variable "
                          "and one label; use GROUPS or NAME for more")
    endif()
    set(_props TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "${_env}")
    if(arg_LABELS)
      list(APPEND _props LABELS "${arg_LABELS}")
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" PROPERTIES ${_props} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

function(kiv_add_e2e name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCRIPT;MODULE;WORKING_DIRECTORY;TIMEOUT"
                        "COMMAND;ARGS;LOCK;ENVIRONMENT;LABELS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kiv_add_e2e(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_SCRIPT)
    set(_command ${Python3_EXECUTABLE} -B ${arg_SCRIPT} ${arg_ARGS})
  elseif(arg_MODULE)
    set(_command ${Python3_EXECUTABLE} -B -m unittest -v ${arg_MODULE} ${arg_ARGS})
  elseif(arg_COMMAND)
    set(_command ${arg_COMMAND} ${arg_ARGS})
  else()
    message(FATAL_ERROR "kiv_add_e2e(${name}): SCRIPT, MODULE or COMMAND is required")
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

# kiv_write_program_sources(<file>): at the end of the configure step, writes one line
# "<program>\t<source>" per source file of every executable in the build and of every library of
# the build linked into it (for scripts that check what is linked together). Call it once; it
# defers itself to the top directory's end.
function(kiv_write_program_sources file)
  # A deferred call's arguments are read when it runs, in the top directory: pass the name on.
  set_property(GLOBAL PROPERTY KIV_PROGRAM_SOURCES_FILE "${file}")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _kiv_write_program_sources)
endfunction()

function(_kiv_collect_dirs dir out)
  set(_all ${dir})
  get_property(_subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_s IN LISTS _subs)
    _kiv_collect_dirs(${_s} _more)
    list(APPEND _all ${_more})
  endforeach()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# The libraries of our own build that `target` links into its image, directly or through others
# (static, object and interface libraries; a shared library is an image of its own).
function(_kiv_linked_libraries target out)
  set(_seen "")
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    set(_links "")
    foreach(_prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(_l ${_t} ${_prop})
      if(_l)
        list(APPEND _links ${_l})
      endif()
    endforeach()
    foreach(_l IN LISTS _links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _l "${_l}")
      if(_l MATCHES "\\$<" OR NOT TARGET ${_l} OR _l IN_LIST _seen)
        continue()
      endif()
      get_target_property(_imported ${_l} IMPORTED)
      get_target_property(_type ${_l} TYPE)
      if(_imported OR NOT _type MATCHES "^(STATIC|OBJECT|INTERFACE)_LIBRARY$")
        continue()
      endif()
      list(APPEND _seen ${_l})
      list(APPEND _todo ${_l})
    endforeach()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

function(_kiv_write_program_sources)
  get_property(file GLOBAL PROPERTY KIV_PROGRAM_SOURCES_FILE)
  _kiv_collect_dirs(${CMAKE_SOURCE_DIR} _dirs)
  set(_lines "")
  foreach(_d IN LISTS _dirs)
    get_property(_targets DIRECTORY ${_d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(NOT _type STREQUAL "EXECUTABLE")
        continue()
      endif()
      # The program's own sources, then those of every library of ours linked into it (the
      # test-support library's among them).
      _kiv_linked_libraries(${_t} _libs)
      set(_listed "")
      foreach(_owner ${_t} ${_libs})
        get_target_property(_srcs ${_owner} SOURCES)
        get_target_property(_sdir ${_owner} SOURCE_DIR)
        if(NOT _srcs)
          continue()
        endif()
        foreach(_s IN LISTS _srcs)
          if(_s MATCHES "\\$<")
            continue()
          endif()
          if(NOT IS_ABSOLUTE "${_s}")
            set(_s "${_sdir}/${_s}")
          endif()
          # Generated sources (QML type registrations, resources) do not exist yet.
          string(FIND "${_s}" "${CMAKE_BINARY_DIR}/" _in_build)
          if(_in_build EQUAL 0 OR _s IN_LIST _listed)
            continue()
          endif()
          list(APPEND _listed "${_s}")
          string(APPEND _lines "${_t}\t${_s}\n")
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  file(WRITE "${file}" "${_lines}")
endfunction()
