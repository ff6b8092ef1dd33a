# Runs kivvpn on a fresh profile with a scenario file whose ${WORKDIR} placeholders are filled in.
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}/profile")
# An optional preferences file makes the profile an existing one (for example, enrolled).
if(DEFINED PREFS)
  configure_file("${PREFS}" "${WORKDIR}/profile/preferences.ini" COPYONLY)
endif()
file(READ "${SCENARIO}" _text)
string(REPLACE "\${WORKDIR}" "${WORKDIR}" _text "${_text}")
file(WRITE "${WORKDIR}/scenario.json" "${_text}")
set(ENV{QT_QPA_PLATFORM} offscreen)
# Qt Quick's renderer keeps some allocations until exit; they are not ours to report.
if(NOT DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} detect_leaks=0)
endif()
execute_process(COMMAND "${KIVVPN}" --profile "${WORKDIR}/profile" --automation-scenario "${WORKDIR}/scenario.json"
                RESULT_VARIABLE rc TIMEOUT 90)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kivvpn scenario failed: ${rc}")
endif()
file(GLOB _shots "${WORKDIR}/*.png")
if(NOT _shots)
  message(FATAL_ERROR "no screenshot was saved")
endif()
