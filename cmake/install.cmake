# Installation and Debian packages.
#
#   component "runtime": bin/chk and its manual page
#   component "lib":     in a shared build only, the libraries' run-time files
#   component "dev":     the message library with the base and proto pieces it
#                        needs, its headers and message.proto under include/chk,
#                        the CMake package (find_package(chk CONFIG), target
#                        chk::msg) and the pkg-config file chk-msg.pc
#
# Headers keep their repository paths under include/chk, so the same
# #include "internal/msg/message.pb.h" works in this tree and against an
# installed one.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CHK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/chk)
set(CHK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/chk)
set(CHK_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- The command and its manual page ----------------------------------------

if(TARGET chk)
  install(TARGETS chk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(BUILD_SHARED_LIBS)
    set_target_properties(chk PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
endif()

# Manual pages are installed compressed, as Debian wants them; -n keeps the
# archive free of the build's time stamp, so packages are reproducible.
set(chk_man_source ${PROJECT_SOURCE_DIR}/docs/chk.1)
set(chk_man_gz ${PROJECT_BINARY_DIR}/docs/chk.1.gz)
find_program(CHK_GZIP gzip)
if(CHK_GZIP)
  add_custom_command(OUTPUT ${chk_man_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${CHK_GZIP} ${chk_man_source} ${chk_man_gz}
    DEPENDS ${chk_man_source}
    COMMENT "Compressing the manual page chk.1"
    VERBATIM)
  add_custom_target(chk_manpage ALL DEPENDS ${chk_man_gz})
  install(FILES ${chk_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
else()
  install(FILES ${chk_man_source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

# ---- The message library for daemon authors --------------------------------

# The headers that message.pb.h needs, found by following its project includes,
# so that a new include in the message package cannot be left out of the install.
function(chk_header_closure out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo header)
    if(header IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^#include \"internal/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${line}")
      if(EXISTS ${PROJECT_SOURCE_DIR}/${inc})
        list(APPEND todo ${inc})
      else()
        message(WARNING "install: ${header} includes ${inc}, which does not exist")
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

set(chk_lib_targets chk_msg chk_proto chk_base)

# Every library that the packaged ones link must be packaged too, or the exported
# package would name a target that the installed tree does not have. Such a link
# is a mistake in the tree; report it and leave the library out rather than
# breaking the configuration of every other part.
set(chk_lib_ok TRUE)
foreach(t IN LISTS chk_lib_targets)
  if(NOT TARGET ${t})
    set(chk_lib_ok FALSE)
    message(WARNING "install: target ${t} is missing; the message library is not installed")
    continue()
  endif()
  get_target_property(deps ${t} LINK_LIBRARIES)
  if(NOT deps)
    continue()
  endif()
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^\\$<BUILD_INTERFACE:" OR NOT TARGET ${dep})
      continue()  # build-only, or a plain library or flag
    endif()
    get_target_property(real ${dep} ALIASED_TARGET)
    if(NOT real)
      set(real ${dep})
    endif()
    if(NOT real IN_LIST chk_lib_targets)
      set(chk_lib_ok FALSE)
      message(WARNING "install: ${t} links ${dep}, which is not installed; "
                      "the message library is not installed")
    endif()
  endforeach()
endforeach()

if(chk_lib_ok)
  foreach(t IN LISTS chk_lib_targets)
    string(REGEX REPLACE "^chk_" "" short ${t})
    set_target_properties(${t} PROPERTIES EXPORT_NAME ${short})
    if(BUILD_SHARED_LIBS)
      # While the major version is 0 every minor version may change the ABI.
      if(PROJECT_VERSION_MAJOR EQUAL 0)
        set(soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
      else()
        set(soversion ${PROJECT_VERSION_MAJOR})
      endif()
      # $ORIGIN: each library finds the others beside it wherever the tree is
      # installed; a program's own run path does not reach its libraries' needs.
      set_target_properties(${t} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${soversion}
                                            INSTALL_RPATH "$ORIGIN")
      set(CHK_SOVERSION ${soversion})
    endif()
  endforeach()

  install(TARGETS ${chk_lib_targets} EXPORT chkTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
    INCLUDES DESTINATION ${CHK_INSTALL_INCLUDEDIR})

  chk_header_closure(chk_public_headers internal/msg/message.pb.h)
  foreach(h IN LISTS chk_public_headers)
    get_filename_component(dir ${h} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${h} DESTINATION ${CHK_INSTALL_INCLUDEDIR}/${dir}
            COMPONENT dev)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${h})
  endforeach()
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

  # The .pc file finds its prefix from its own place (${pcfiledir}), so it stays
  # right for `cmake --install --prefix`, for CPack's staging and for an
  # extracted package alike.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(CHK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(CHK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH up /root/${CHK_INSTALL_PKGCONFIGDIR} /root)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(CHK_PC_PREFIX "\${pcfiledir}/${up}")
    set(CHK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(CHK_PC_INCLUDEDIR "${CHK_INSTALL_INCLUDEDIR}")
  else()
    set(CHK_PC_INCLUDEDIR "\${prefix}/${CHK_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/chk-msg.pc.in
                 ${PROJECT_BINARY_DIR}/packaging/chk-msg.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/chk-msg.pc
          DESTINATION ${CHK_INSTALL_PKGCONFIGDIR} COMPONENT dev)
endif()

# ---- Debian packages ----------------------------------------------------------

include(${PROJECT_SOURCE_DIR}/packaging/cpack.cmake)

# ---- Tests of the installed tree and of the packages --------------------------
# Not in the sanitizer build: they test what is shipped, which that build is not,
# and would otherwise run twice.

if(CHK_BUILD_TESTS AND NOT CHK_SANITIZE)
  include(${PROJECT_SOURCE_DIR}/packaging/tests/tests.cmake)
endif()
