# Installs the static libraries, the public headers, the CMake package
# (find_package(vornish) -> vornish::vornish, with a version file) and vornish.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vornish_lib vornish_setup vornish_heap vornish_format vornish_sys EXPORT vornishTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vornish DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")
install(FILES ${PROJECT_BINARY_DIR}/include/vornish/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vornish)

set(VORNISH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornish)
install(EXPORT vornishTargets NAMESPACE vornish:: DESTINATION ${VORNISH_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vornishConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornishConfig.cmake INSTALL_DESTINATION ${VORNISH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornishConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vornishConfig.cmake ${PROJECT_BINARY_DIR}/vornishConfigVersion.cmake
  DESTINATION ${VORNISH_CMAKE_DIR})

# Relocatable: the prefix is found from where the file lies, so that
# `cmake --install --prefix` anywhere gives a working file.
file(RELATIVE_PATH VORNISH_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vornish.pc.in ${PROJECT_BINARY_DIR}/vornish.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vornish.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
