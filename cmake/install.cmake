# Installation and Debian packages.
#
#   component "runtime": bin/chk and its manual page
#   component "lib":     in a shared build only, the packaged libraries'
#                        run-time files (libchk_msg.so... with proto and base)
#   component "client":  libchk_client.so.<major>, the C interface
#   component "python":  the module chk_client, over libchk_client.so.<major>
#   component "dev":     the libraries (message, frame, client) and what they
#                        link, their headers and message.proto under include/chk
#                        (the C header as <chk/client.h>), the CMake package
#                        (find_package(chk CONFIG): chk::msg, chk::frame,
#                        chk::client, chk::client_shared), the pkg-config
#                        modules chk-msg, chk-frame, chk-client (C, shared) and
#                        chk-client++ (C++, static), and chk_client.3
#
# Headers keep their repository paths under include/chk, so the same
# #include "internal/msg/message.pb.h" works in this tree and against an
# installed one.

# Debian keeps libraries in the multiarch directory (lib/x86_64-linux-gnu, say).
# GNUInstallDirs chooses it only when the prefix is /usr at configure time, yet
# the packages are staged from whatever prefix this build has; so on Debian the
# default is the multiarch directory for every prefix (its loader and pkg-config
# search /usr/local/lib/<multiarch> too). -DCMAKE_INSTALL_LIBDIR=... overrides it.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
      CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CHK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/chk)
set(CHK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/chk)

# ---- The command and its manual page ----------------------------------------

if(TARGET chk)
  install(TARGETS chk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(BUILD_SHARED_LIBS)
    set_target_properties(chk PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
endif()

# chk_install_manpage(PAGE SECTION_DIR COMPONENT): docs/PAGE into
# share/man/SECTION_DIR. Manual pages are installed compressed, as Debian wants
# them; -n keeps the archive free of the build's time stamp, so packages are
# reproducible.
find_program(CHK_GZIP gzip REQUIRED)
function(chk_install_manpage page section_dir component)
  set(source ${PROJECT_SOURCE_DIR}/docs/${page})
  set(gz ${PROJECT_BINARY_DIR}/docs/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${CHK_GZIP} ${source} ${gz}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  string(REPLACE "." "_" name ${page})
  add_custom_target(${name}_manpage ALL DEPENDS ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir} COMPONENT ${component})
endfunction()
chk_install_manpage(chk.1 man1 runtime)

# ---- The libraries for daemon authors and callers ------------------------------

# Installed with their public headers (each target's HEADERS file set) and
# exported as chk::<name>. client is the whole client library, static, for C++
# and C; client_shared is libchk_client.so.<major>, the C API alone. The static
# libraries below client and frame come along because a static archive needs
# its links at the caller's link.
set(chk_lib_targets chk_base chk_proto chk_msg chk_scan chk_unixsock chk_frame chk_client)

# While the major version is 0 every minor version may change the C++ ABI of the
# packaged libraries.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(CHK_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(CHK_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

foreach(t IN LISTS chk_lib_targets)
  string(REGEX REPLACE "^chk_" "" short ${t})
  set_target_properties(${t} PROPERTIES EXPORT_NAME ${short})
  get_target_property(type ${t} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # $ORIGIN: each library finds the others beside it wherever the tree is
    # installed; a program's own run path does not reach its libraries' needs.
    set_target_properties(${t} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${CHK_SOVERSION}
                                          INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
set_target_properties(chk_client_shared PROPERTIES EXPORT_NAME client_shared)
if(BUILD_SHARED_LIBS)
  set_target_properties(chk_client_shared PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ${chk_lib_targets} EXPORT chkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  FILE_SET HEADERS DESTINATION ${CHK_INSTALL_INCLUDEDIR} COMPONENT dev
  FILE_SET c_api DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The shared client library has a package of its own (the C API's ABI follows
# the major version alone); its headers and link name are development files.
install(TARGETS chk_client_shared EXPORT chkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client NAMELINK_COMPONENT dev
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/internal/msg/message.proto
        DESTINATION ${CHK_INSTALL_INCLUDEDIR}/internal/msg COMPONENT dev)

install(EXPORT chkTargets NAMESPACE chk:: FILE chkTargets.cmake
        DESTINATION ${CHK_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/chkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/chkConfig.cmake
  INSTALL_DESTINATION ${CHK_INSTALL_CMAKEDIR})
# 0.x: a new minor version may break the interface, so only patch releases match.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/chkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/chkConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/chkConfigVersion.cmake
        DESTINATION ${CHK_INSTALL_CMAKEDIR} COMPONENT dev)

# pkg-config modules, written when they are installed: the prefix is only known
# then (`cmake --install --prefix`, CPack's staging), and the paths in them are
# plain normalised ones. An extracted package is read with
# PKG_CONFIG_SYSROOT_DIR, as pkg-config intends.
foreach(pc chk-msg chk-frame chk-client chk-client++)
  install(CODE "set(chk_pc_name ${pc})
    set(chk_pc_in \"${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in\")
    set(chk_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
    set(chk_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(chk_pc_version ${PROJECT_VERSION})
    include(\"${PROJECT_SOURCE_DIR}/packaging/write_pc.cmake\")" COMPONENT dev)
endforeach()

# The C interface's manual page, with the headers.
chk_install_manpage(chk_client.3 man3 dev)

# ---- The Python module --------------------------------------------------------

# Where Debian's python3 finds modules that packages install; the module loads
# libchk_client.so.<major> through the dynamic loader.
set(CHK_INSTALL_PYTHONDIR lib/python3/dist-packages
    CACHE PATH "Directory of the Python module chk_client, under the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/client/python/chk_client.py
        DESTINATION ${CHK_INSTALL_PYTHONDIR} COMPONENT python)

# ---- Debian packages ----------------------------------------------------------

include(${PROJECT_SOURCE_DIR}/packaging/cpack.cmake)

# ---- Tests of the installed tree and of the packages --------------------------
# Not in the sanitizer build: they test what is shipped, which that build is not,
# and would otherwise run twice.

if(CHK_BUILD_TESTS AND NOT CHK_SANITIZE)
  include(${PROJECT_SOURCE_DIR}/packaging/tests/tests.cmake)
endif()
