# The layers of scripts/layers.json as static libraries: each layer with a "target" builds its
# folders into that library and links the targets of the layers it may include, so that a link
# follows the same arrows as an include (scripts/check-layers checks the includes).
set(KIV_LAYERS_FILE "${PROJECT_SOURCE_DIR}/scripts/layers.json")
file(READ "${KIV_LAYERS_FILE}" KIV_LAYERS_JSON)
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KIV_LAYERS_FILE}")

# kiv_layer_get(<out> <layer> <member>): one member of a layer (empty when absent).
function(kiv_layer_get out layer member)
  string(JSON _value ERROR_VARIABLE _error GET "${KIV_LAYERS_JSON}" layers ${layer} ${member})
  if(_error)
    set(_value "")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

# kiv_layer_list(<out> <layer> <member>): a list member of a layer as a CMake list.
function(kiv_layer_list out layer member)
  string(JSON _type ERROR_VARIABLE _error TYPE "${KIV_LAYERS_JSON}" layers ${layer})
  if(_error)
    message(FATAL_ERROR "${KIV_LAYERS_FILE}: no layer ${layer}")
  endif()
  set(_items "")
  string(JSON _count ERROR_VARIABLE _error LENGTH "${KIV_LAYERS_JSON}" layers ${layer} ${member})
  if(NOT _error AND _count GREATER 0)
    math(EXPR _last "${_count} - 1")
    foreach(_i RANGE ${_last})
      string(JSON _item GET "${KIV_LAYERS_JSON}" layers ${layer} ${member} ${_i})
      list(APPEND _items "${_item}")
    endforeach()
  endif()
  set(${out} "${_items}" PARENT_SCOPE)
endfunction()

# kiv_layer_target(<out> <layer>): the layer's library.
function(kiv_layer_target out layer)
  kiv_layer_get(_target ${layer} target)
  if(_target STREQUAL "")
    message(FATAL_ERROR "${KIV_LAYERS_FILE}: layer ${layer} names no target")
  endif()
  set(${out} "${_target}" PARENT_SCOPE)
endfunction()

# kiv_layer_sources(<out> <layer>): the C++ files of the layer's folders (not their subfolders),
# found again at every build so that a new file in a folder is built without an edit here.
function(kiv_layer_sources out layer)
  kiv_layer_list(_folders ${layer} folders)
  set(_patterns "")
  foreach(_folder IN LISTS _folders)
    foreach(_ext cpp h)
      list(APPEND _patterns "${PROJECT_SOURCE_DIR}/${_folder}/*.${_ext}")
    endforeach()
  endforeach()
  file(GLOB _files CONFIGURE_DEPENDS ${_patterns})
  set(${out} "${_files}" PARENT_SCOPE)
endfunction()

# kiv_layer_library(<layer> [EXCLUDE <file names>...]): the layer's static library from its
# folders' files (less the named ones), linked along its arrows.
function(kiv_layer_library layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXCLUDE")
  kiv_layer_target(_target ${layer})
  kiv_layer_sources(_files ${layer})
  foreach(_name IN LISTS arg_EXCLUDE)
    list(FILTER _files EXCLUDE REGEX "/${_name}$")
  endforeach()
  add_library(${_target} STATIC ${_files})
  kiv_layer_link(${layer})
endfunction()

# kiv_layer_link(<layer> [TARGET <name>]): links the layer's target (or another library of the
# layer) to the targets of the layers it may include (layers without a target of their own, such
# as the guard's platform folders, are compiled into the library of the layer above them).
function(kiv_layer_link layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET" "")
  kiv_layer_target(_target ${layer})
  if(arg_TARGET)
    set(_target ${arg_TARGET})
  endif()
  kiv_layer_list(_arrows ${layer} may_include)
  foreach(_to IN LISTS _arrows)
    kiv_layer_get(_to_target ${_to} target)
    if(NOT _to_target STREQUAL "" AND NOT _to_target STREQUAL _target)
      target_link_libraries(${_target} PUBLIC ${_to_target})
    endif()
  endforeach()
endfunction()

# kiv_layers_check_targets(): every layer that names a target is built (called once all folders
# are added; the client's and the tools' layers only when the client is built).
function(kiv_layers_check_targets)
  string(JSON _count LENGTH "${KIV_LAYERS_JSON}" layers)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE ${_last})
    string(JSON _layer MEMBER "${KIV_LAYERS_JSON}" layers ${_i})
    kiv_layer_get(_target ${_layer} target)
    kiv_layer_list(_folders ${_layer} folders)
    list(GET _folders 0 _folder)
    if(_target STREQUAL "" OR TARGET ${_target})
      continue()
    endif()
    if(NOT KIV_BUILD_CLIENT AND _folder MATCHES "^(client|tools)(/|$)")
      continue()
    endif()
    message(FATAL_ERROR "${KIV_LAYERS_FILE}: layer ${_layer} names the target ${_target}, which no folder builds")
  endforeach()
endfunction()
