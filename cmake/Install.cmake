include(CMakePackageConfigHelpers)

install(TARGETS zel zel_inventory InvPcieSwitch EXPORT InvPcieSwitchTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/InvPcieSwitch)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR}/model
  ${PROJECT_SOURCE_DIR}/registration ${PROJECT_SOURCE_DIR}/generic
  ${PROJECT_SOURCE_DIR}/replication
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/InvPcieSwitch
  FILES_MATCHING PATTERN "*.h")
install(EXPORT InvPcieSwitchTargets NAMESPACE InvPcieSwitch::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/InvPcieSwitch)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/InvPcieSwitchConfig.cmake.in
  ${PROJECT_BINARY_DIR}/InvPcieSwitchConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/InvPcieSwitch)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/InvPcieSwitchConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/InvPcieSwitchConfig.cmake
  ${PROJECT_BINARY_DIR}/InvPcieSwitchConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/InvPcieSwitch)
