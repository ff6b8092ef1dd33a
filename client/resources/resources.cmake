# Windows resources of kivvpn: the manifest (administrator rights, per-monitor DPI awareness,
# supported Windows versions), the icon (made from assets/icon.png at build time) and the version.
# The .rc is generated on every platform, so that a Linux build can compile and check it with
# MinGW's windres (tests/windows); only a Windows build links it.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(KIV_RC_DIR "${CMAKE_CURRENT_BINARY_DIR}/resources")
set(KIV_RC_ICON "${KIV_RC_DIR}/kivvpn.ico")
set(KIV_RC_MANIFEST "${CMAKE_CURRENT_SOURCE_DIR}/resources/kivvpn.manifest")
set(KIV_RC_FILE "${KIV_RC_DIR}/kivvpn.rc")
string(REPLACE "." "," KIV_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
if(KIV_BUILD_NUMBER MATCHES "^[0-9]+$" AND KIV_BUILD_NUMBER LESS 65536)
  string(APPEND KIV_RC_VERSION_COMMAS ",${KIV_BUILD_NUMBER}")
else()
  string(APPEND KIV_RC_VERSION_COMMAS ",0")
endif()
if(KIV_RELEASE_BUILD)
  set(KIV_RC_FILEFLAGS "0x0L")
else()
  set(KIV_RC_FILEFLAGS "VS_FF_PRERELEASE")
endif()
# windres reads paths with forward slashes on every host.
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/resources/kivvpn.rc.in" "${KIV_RC_FILE}" @ONLY)
set(KIV_CLIENT_RC_FILE "${KIV_RC_FILE}" CACHE INTERNAL "kivvpn's generated .rc (checked by tests/windows)")
add_custom_command(
  OUTPUT "${KIV_RC_ICON}"
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/resources/make_ico.py"
          "${CMAKE_CURRENT_SOURCE_DIR}/assets/icon.png" "${KIV_RC_ICON}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/resources/make_ico.py" "${CMAKE_CURRENT_SOURCE_DIR}/assets/icon.png"
  COMMENT "Windows icon of kivvpn"
  VERBATIM)
add_custom_target(kivvpn_windows_resources ALL DEPENDS "${KIV_RC_ICON}")

if(WIN32)
  enable_language(RC)
  set_source_files_properties("${KIV_RC_FILE}" PROPERTIES OBJECT_DEPENDS "${KIV_RC_ICON};${KIV_RC_MANIFEST}")
  target_sources(kivvpn PRIVATE "${KIV_RC_FILE}")
  add_dependencies(kivvpn kivvpn_windows_resources)
  # A GUI program: no console window beside it, and closing a console does not end it.
  set_target_properties(kivvpn PROPERTIES WIN32_EXECUTABLE ON)
  if(MSVC)
    # The linker would add a manifest of its own; ours is in the .rc. (GNU ld drops MinGW's
    # default manifest when the program has one.)
    target_link_options(kivvpn PRIVATE /MANIFEST:NO)
  endif()
endif()
