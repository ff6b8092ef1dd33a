# Engine-configuration transformations: Qt-free, shared by the client, the
# kivvpn-config tool and the tests. Included from client/CMakeLists.txt.
if(TARGET kiv_engine_config)
  return()
endif()
find_package(nlohmann_json 3.11 REQUIRED)

get_filename_component(_kiv_client_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
add_library(kiv_engine_config STATIC
  ${_kiv_client_dir}/state/bypass_domains.cpp
  ${_kiv_client_dir}/state/engine_config.cpp
  ${_kiv_client_dir}/state/engine_config_uri.cpp
  ${_kiv_client_dir}/state/engine_config_xhttp.cpp
  ${_kiv_client_dir}/services/subscription_validation.cpp)
target_include_directories(kiv_engine_config PUBLIC ${_kiv_client_dir})
target_link_libraries(kiv_engine_config PUBLIC nlohmann_json::nlohmann_json)
target_compile_features(kiv_engine_config PUBLIC cxx_std_20)
set_target_properties(kiv_engine_config PROPERTIES POSITION_INDEPENDENT_CODE ON)
