# Engine backend: the orchestrator over engine processes, Clash API client, runtime directory and
# shared defaults, executable lookup and start check; protection plan and guard relay.
add_library(kiv_backend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/windows_singbox_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_singbox_backend.h
  ${CMAKE_CURRENT_LIST_DIR}/windows_singbox_backend_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_singbox_backend_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_processes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_processes.h
  ${CMAKE_CURRENT_LIST_DIR}/engine_job_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_job_win32.h
  ${CMAKE_CURRENT_LIST_DIR}/engine_version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_version.h
  ${CMAKE_CURRENT_LIST_DIR}/clash_api_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clash_api_client.h
  ${CMAKE_CURRENT_LIST_DIR}/runtime_directory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_directory.h
  ${CMAKE_CURRENT_LIST_DIR}/shared_defaults_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_defaults_store.h
  ${CMAKE_CURRENT_LIST_DIR}/executable_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/executable_lookup.h
  ${CMAKE_CURRENT_LIST_DIR}/start_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start_check.h
  ${CMAKE_CURRENT_LIST_DIR}/windows_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_protection.h
  ${CMAKE_CURRENT_LIST_DIR}/guard_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guard_watch.h
  ${CMAKE_CURRENT_LIST_DIR}/network_change_watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_change_watcher.h)
target_link_libraries(kiv_backend PUBLIC kivvpn_core PRIVATE kiv_guard_request)
if(WIN32)
  target_link_libraries(kiv_backend PRIVATE iphlpapi)
endif()
