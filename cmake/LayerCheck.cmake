# Fails when a file of a layer includes a header of a layer it may not use:
#
#   runtime/, runtime/attrlog/   the object runtime only
#   runtime/inventory/           the runtime and the base model
#   model/                       the runtime and the model
#   registration/, generic/, replication/
#                                the runtime, the model and the layer itself,
#                                never one another
#
# cmake -DSOURCE_DIR=<tree> -P cmake/LayerCheck.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "LayerCheck: SOURCE_DIR not given")
endif()

set(layers runtime runtime/attrlog runtime/inventory model registration generic replication)
set(allowed_runtime runtime/ runtime/attrlog/)
set(allowed_runtime/attrlog ${allowed_runtime})
set(allowed_runtime/inventory runtime/ runtime/attrlog/ runtime/inventory/)
set(allowed_model ${allowed_runtime/inventory} model/)
set(allowed_registration ${allowed_model} registration/)
set(allowed_generic ${allowed_model} generic/)
set(allowed_replication ${allowed_model} replication/)

set(violations "")
foreach(layer IN LISTS layers)
  file(GLOB files "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp"
    "${SOURCE_DIR}/${layer}/*.def")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "/")
        continue()  # a header of the same folder
      endif()
      string(REGEX REPLACE "/[^/]*$" "/" folder "${header}")
      if(NOT folder IN_LIST allowed_${layer})
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
        list(APPEND violations "${rel} includes ${header}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "A layer includes a header of a layer it may not use:\n  ${text}")
endif()
