# What an install carries beyond the targets that install themselves (cmake/Orvelle.cmake's
# orvelle_install_*): the public headers, the CMake package, the pkg-config file, and the Debian
# packages made from the same install components:
#   runtime  the three shared libraries (libNAME.so.MAJOR and libNAME.so.X.Y.Z)
#   tools    the command-line tools, their module and their manual pages
#   dev      the headers, the libNAME.so links, the CMake package and orvelle.pc
include(CMakePackageConfigHelpers)

# orvelle_installed: builds everything an install carries and nothing else (scripts/package).
get_property(installed_targets GLOBAL PROPERTY ORVELLE_INSTALLED_TARGETS)
add_custom_target(orvelle_installed)
add_dependencies(orvelle_installed ${installed_targets})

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

# Debian packages (scripts/package): one per install component, named the Debian way, with the
# shared-library dependencies computed by dpkg-shlibdeps and a shlibs file for the libraries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvelle)
set(CPACK_PACKAGE_VENDOR Orvelle)
set(CPACK_PACKAGE_CONTACT "Orvelle developers <dev@orvelle.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Resumable upload and audio fingerprint libraries")
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The packages carry the tested optimisation level (RelWithDebInfo), stripped of debug info.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime tools dev)
# Files named orvelle_PACKAGE_VERSION_ARCH.deb, so that `apt install ./orvelle_*.deb` takes all
# three (apt reads the package name from the package itself, not from the file name).
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE orvelle_deb_arch
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT orvelle_deb_arch)
  set(orvelle_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborvelle1)
set(CPACK_DEBIAN_RUNTIME_FILE_NAME orvelle_liborvelle1_${PROJECT_VERSION}_${orvelle_deb_arch}.deb)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "The libraries: libOrvellePlatform, libOrvelleKel (resumable uploads) and libOrvelleMusicRecognition (audio fingerprints and capture)")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvelle-tools)
set(CPACK_DEBIAN_TOOLS_FILE_NAME orvelle_orvelle-tools_${PROJECT_VERSION}_${orvelle_deb_arch}.deb)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "kel-upload, melody-fingerprint, melody-match and kel-storage-server, with their manual pages")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborvelle-dev)
set(CPACK_DEBIAN_DEV_FILE_NAME orvelle_liborvelle-dev_${PROJECT_VERSION}_${orvelle_deb_arch}.deb)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Headers, the CMake package (find_package(Orvelle)) and orvelle.pc for building applications")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# The tools' own libraries come with the runtime package: dpkg-shlibdeps finds them in its
# staging folder.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/cpack)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/runtime${CMAKE_INSTALL_FULL_LIBDIR})
include(CPack)
