# Configures the project afresh with a deployment CA given and a bash that fails every script:
# the development CA script must not run (so configure succeeds and makes no dev-ca folder).
# -D SOURCE, WORK, CA, BASH, C_COMPILER, CXX_COMPILER
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G Ninja
          "-DKIV_CA_CERT=${CA}" "-DKIV_BASH_EXECUTABLE=${BASH}" -DKIV_BUILD_TESTS=OFF
          "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure with KIV_CA_CERT set failed (${rc}):\n${err}")
endif()
if(EXISTS "${WORK}/dev-ca")
  message(FATAL_ERROR "the development CA script ran although KIV_CA_CERT was set")
endif()
file(REMOVE_RECURSE "${WORK}")
