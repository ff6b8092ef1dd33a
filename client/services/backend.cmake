# Engine backend: engine processes, runtime files, Clash API, protection plan and guard relay.
add_library(kiv_backend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/windows_singbox_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_singbox_backend.h
  ${CMAKE_CURRENT_LIST_DIR}/windows_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_protection.h)
target_link_libraries(kiv_backend PUBLIC kivvpn_core)
