# The panel client: HTTPS transport with fallbacks, subscription download and cache, enrollment,
# settings sync and diagnostics. Included from client/CMakeLists.txt.
add_library(kiv_panel_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/subscription_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscription_enrollment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscription_settings_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_detail.h
  ${CMAKE_CURRENT_LIST_DIR}/subscription_service.h
  ${CMAKE_CURRENT_LIST_DIR}/pinned_https.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pinned_https.h
  ${CMAKE_CURRENT_LIST_DIR}/panel_redaction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_redaction.h)
target_link_libraries(kiv_panel_client PUBLIC kivvpn_core)
