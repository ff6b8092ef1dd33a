# Telemetry spool and upload, anonymiser, session diagnostics.
set(KIV_MOBILE_PACKAGE_ID "com.kivb2b.vpn" CACHE STRING "Mobile package identifier that may prefix a telemetry release")

add_library(kiv_telemetry STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/services/telemetry_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/services/telemetry_service.h
  ${CMAKE_CURRENT_SOURCE_DIR}/services/telemetry_event_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/services/telemetry_spool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/services/telemetry_spool.h
  ${CMAKE_CURRENT_SOURCE_DIR}/services/telemetry_upload.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/services/telemetry_sanitiser.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/services/telemetry_sanitiser.h
  ${CMAKE_CURRENT_SOURCE_DIR}/services/diagnostics_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/services/diagnostics_service.h
  ${CMAKE_CURRENT_SOURCE_DIR}/services/diagnostics_privacy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/services/diagnostics_sanitise.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/services/diagnostics_privacy.h)
target_link_libraries(kiv_telemetry PUBLIC kivvpn_core)
target_compile_definitions(kiv_telemetry PUBLIC KIV_MOBILE_PACKAGE_ID="${KIV_MOBILE_PACKAGE_ID}")
