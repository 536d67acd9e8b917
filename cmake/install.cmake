# Install rules: the public headers, the static and the shared library, the CMake package
# (find_package(Kelto) -> Kelto::kelto, Kelto::kelto_static) and kelto.pc for pkg-config.
# The programs (kelto_shell, kelto_tool) install themselves from their own folders.
include(CMakePackageConfigHelpers)

set(KELTO_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/kelto.h)
if(EXISTS ${PROJECT_SOURCE_DIR}/include/kelto.hpp)
  list(APPEND KELTO_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/kelto.hpp)
endif()
install(FILES ${KELTO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The command reference beside the manual pages (man/ installs those).
install(FILES ${PROJECT_SOURCE_DIR}/docs/commands.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The license and the changelog beside them.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KELTO_INSTALLED_LIBRARIES kelto)
if(TARGET kelto_shared)
  list(APPEND KELTO_INSTALLED_LIBRARIES kelto_shared)
endif()
install(TARGETS ${KELTO_INSTALLED_LIBRARIES} EXPORT KeltoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(KELTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelto)
# What the C++ compiler links beyond the C compiler (libstdc++, libm): a C host linking the static
# library needs it too, through the CMake package and kelto.pc's Libs.private.
set(KELTO_CXX_RUNTIME_LIBS)
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES)
    list(APPEND KELTO_CXX_RUNTIME_LIBS ${lib})
  endif()
endforeach()
list(REMOVE_DUPLICATES KELTO_CXX_RUNTIME_LIBS)

install(EXPORT KeltoTargets NAMESPACE Kelto:: DESTINATION ${KELTO_CMAKE_DIR})
if(KELTO_THREAD_LIBRARIES)
  set(KELTO_NEEDS_THREADS TRUE)
else()
  set(KELTO_NEEDS_THREADS FALSE)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KeltoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KeltoConfig.cmake INSTALL_DESTINATION ${KELTO_CMAKE_DIR})
# One major version is one ABI: the shared library's SONAME carries the major version, and a
# host asking for 1.2 works with any later 1.x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KeltoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KeltoConfig.cmake ${PROJECT_BINARY_DIR}/KeltoConfigVersion.cmake
  DESTINATION ${KELTO_CMAKE_DIR})

# kelto.pc finds its prefix from its own place, so that an installed tree can move.
list(TRANSFORM KELTO_CXX_RUNTIME_LIBS PREPEND -l OUTPUT_VARIABLE KELTO_PC_LIBS_PRIVATE)
if(KELTO_THREAD_LIBRARIES AND CMAKE_THREAD_LIBS_INIT)
  list(APPEND KELTO_PC_LIBS_PRIVATE ${CMAKE_THREAD_LIBS_INIT})
endif()
list(JOIN KELTO_PC_LIBS_PRIVATE " " KELTO_PC_LIBS_PRIVATE)
set(KELTO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(KELTO_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(KELTO_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(KELTO_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH KELTO_PC_UP /${KELTO_PC_DIR} /)
  string(REGEX REPLACE "/$" "" KELTO_PC_UP "${KELTO_PC_UP}")
  set(KELTO_PC_PREFIX "\${pcfiledir}/${KELTO_PC_UP}")
  set(KELTO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KELTO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelto.pc.in ${PROJECT_BINARY_DIR}/kelto.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelto.pc DESTINATION ${KELTO_PC_DIR})
