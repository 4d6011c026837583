# Install rules: the public libraries and the validator plugin, their headers,
# the generated headers, the schema files, the CMake package
# (find_package(ostrel) with the ostrel:: targets) and the pkg-config file
# ostrel.pc. Everything is relative to the prefix given at install time.
include(CMakePackageConfigHelpers)

set(OSTREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)
set(OSTREL_INSTALL_PROTODIR ${CMAKE_INSTALL_DATADIR}/ostrel/proto)

get_property(_ostrel_targets GLOBAL PROPERTY OSTREL_PUBLIC_TARGETS)
install(TARGETS ${_ostrel_targets}
  EXPORT ostrelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${OSTREL_INSTALL_INCLUDEDIR})

# Generated headers: schema types, gRPC services and validators.
install(DIRECTORY ${OSTREL_GEN_DIR}/
  DESTINATION ${OSTREL_INSTALL_INCLUDEDIR}/gen
  FILES_MATCHING PATTERN "*.h")

# The schema files, for projects that compile schema files of their own
# against them (protoc -I<prefix>/share/ostrel/proto).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/api/
  DESTINATION ${OSTREL_INSTALL_PROTODIR}
  FILES_MATCHING PATTERN "*.proto")

install(EXPORT ostrelTargets
  NAMESPACE ostrel::
  DESTINATION ${OSTREL_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ostrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ostrelConfig.cmake
  INSTALL_DESTINATION ${OSTREL_INSTALL_CMAKEDIR}
  PATH_VARS OSTREL_INSTALL_PROTODIR)
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrelConfig.cmake ${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
  DESTINATION ${OSTREL_INSTALL_CMAKEDIR})

# The .pc file locates the prefix from its own place, so that it stays right
# for any prefix given at install time.
file(RELATIVE_PATH OSTREL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" OSTREL_PC_TO_PREFIX "${OSTREL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ostrel.pc.in ${PROJECT_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
