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

# ---- Packaging: `cpack -G DEB` in the build tree makes one .deb of the tool,
# the libraries, the headers, the CMake package, the units, the manual pages
# and the bash completion, installed under /usr.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/pcie-inventory-publish.service
  ${PROJECT_SOURCE_DIR}/packaging/systemd/pcie-inventory-mirror.service
  ${PROJECT_SOURCE_DIR}/packaging/systemd/pcie-inventory-relay.service
  DESTINATION lib/systemd/system)
set(CPACK_PACKAGE_NAME pcie-inventory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Publish and mirror PCIe switch inventories, and the InvPcieSwitch model library")
set(CPACK_PACKAGE_CONTACT "InvPcieSwitch developers <invpcieswitch@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Dependencies on Debian's libraries come from what the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/runtime
  ${PROJECT_BINARY_DIR}/runtime/inventory
  ${PROJECT_BINARY_DIR}/model)
set(CPACK_GENERATOR DEB)
include(CPack)
