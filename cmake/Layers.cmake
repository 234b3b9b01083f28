# The module: its four layers, each an object library, folded into one shared
# library loadable with dlopen.
#
# The arrows between the layers are proven, not described:
#   - every build checks that no file of a layer includes a header of a layer
#     it may not use (cmake/LayerCheck.cmake, target invpcieswitch_layers);
#   - each layer, with the model, links into a shared object of its own with
#     no undefined symbol beyond the runtime and the base model
#     (invpcieswitch_<layer>_alone), so that no layer needs code of another;
#   - each layer's tests link only the layers they test (tests/CMakeLists.txt).
set(INVPCIESWITCH_LAYERS model registration generic replication)

add_library(InvPcieSwitch SHARED)
foreach(layer IN LISTS INVPCIESWITCH_LAYERS)
  target_sources(InvPcieSwitch PRIVATE $<TARGET_OBJECTS:invpcieswitch_${layer}>)
endforeach()
set_target_properties(InvPcieSwitch PROPERTIES LINKER_LANGUAGE CXX)
add_library(InvPcieSwitch::InvPcieSwitch ALIAS InvPcieSwitch)
target_link_libraries(InvPcieSwitch PUBLIC zel_inventory)

# Sanitizer and coverage runtimes leave symbols to the executable: the check
# of undefined symbols runs in the plain builds.
if(NOT INVPCIESWITCH_SANITIZE AND NOT INVPCIESWITCH_FUZZ)
  foreach(layer IN LISTS INVPCIESWITCH_LAYERS)
    set(alone invpcieswitch_${layer}_alone)
    add_library(${alone} SHARED $<TARGET_OBJECTS:invpcieswitch_${layer}>)
    if(NOT layer STREQUAL "model")
      target_sources(${alone} PRIVATE $<TARGET_OBJECTS:invpcieswitch_model>)
    endif()
    set_target_properties(${alone} PROPERTIES LINKER_LANGUAGE CXX)
    target_link_libraries(${alone} PRIVATE zel_inventory)
    target_link_options(${alone} PRIVATE "LINKER:--no-undefined")
  endforeach()
endif()

add_custom_target(invpcieswitch_layers ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P
    ${PROJECT_SOURCE_DIR}/cmake/LayerCheck.cmake
  COMMENT "Checking the includes of each layer"
  VERBATIM)
