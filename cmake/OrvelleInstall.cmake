# What an install carries beyond the targets that install themselves (cmake/Orvelle.cmake's
# orvelle_install_*): the public headers, the CMake package, the pkg-config file, and the Debian
# packages made from the same install components:
#   runtime  the three shared libraries (libNAME.so.MAJOR and libNAME.so.X.Y.Z)
#   tools    the command-line tools, their module and their manual pages
#   dev      the headers, the libNAME.so links, the CMake package and orvelle.pc
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orvelle
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

set(ORVELLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvelle)
install(EXPORT OrvelleTargets
  NAMESPACE Orvelle::
  DESTINATION ${ORVELLE_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OrvelleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/OrvelleConfig.cmake
  INSTALL_DESTINATION ${ORVELLE_CMAKE_DIR})
# Same major version: what the SONAMEs promise.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/OrvelleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/package/OrvelleConfig.cmake
    ${PROJECT_BINARY_DIR}/package/OrvelleConfigVersion.cmake
  DESTINATION ${ORVELLE_CMAKE_DIR}
  COMPONENT dev)

# The .pc file names its prefix relative to its own folder, so an install into any prefix
# works; in a system prefix it names the prefix itself.
set(ORVELLE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(ORVELLE_LIBDIR_IS_SYSTEM)
  set(ORVELLE_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${ORVELLE_PC_DIR} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(ORVELLE_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvelle.pc.in ${PROJECT_BINARY_DIR}/package/orvelle.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/orvelle.pc DESTINATION ${ORVELLE_PC_DIR} COMPONENT dev)
