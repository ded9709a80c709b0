# Installs the library (static: with the two layers under it; shared: libvornish.so
# alone, with its soname link), the public headers, the CMake package
# (find_package(vornish) -> vornish::vornish, with a version file) and vornish.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_target_property(VORNISH_LIBRARY_TYPE vornish_lib TYPE)
if(VORNISH_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  set(VORNISH_INSTALLED_TARGETS vornish_lib)
  set(VORNISH_PC_LIBS "-L\${libdir} -lvornish")
  set(VORNISH_SHARED ON)
else()
  set(VORNISH_INSTALLED_TARGETS vornish_lib vornish_setup vornish_heap vornish_fast vornish_format vornish_sys)
  # -lstdc++ so that C programs link it with the C compiler's driver.
  set(VORNISH_PC_LIBS "-L\${libdir} -lvornish -lvornish_setup -lvornish_heap -lvornish_fast -lvornish_sys -lstdc++ -lm -pthread -lrt")
  set(VORNISH_SHARED OFF)
endif()

install(TARGETS ${VORNISH_INSTALLED_TARGETS} EXPORT vornishTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vornish DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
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
