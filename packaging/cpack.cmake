# Debian packages, one per install component:
#   chk      the command and its manual page
#   chk-dev  the message library, its headers, message.proto, the CMake package
#            and the pkg-config file
#   libchk-msg<soversion>  in a shared build only, the libraries' run-time files
# Build them with `cpack -G DEB` in a build directory (or `cmake --build . --target package`).

set(CHK_PACKAGE_MAINTAINER "chk maintainers <chk@localhost>"
    CACHE STRING "Maintainer field of the Debian packages (name <address>)")

set(CPACK_PACKAGE_NAME chk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CHK_PACKAGE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it above each component's
# description, and the two packages have synopses of their own (the first line
# of each description below).
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

# Only what this file describes goes into packages; install rules of other parts
# of the tree (test helpers, say) stay out.
set(CPACK_COMPONENTS_ALL runtime dev)
if(BUILD_SHARED_LIBS AND CHK_SOVERSION)
  list(APPEND CPACK_COMPONENTS_ALL lib)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CHK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

find_program(CHK_DPKG dpkg)
if(CHK_DPKG)
  execute_process(COMMAND ${CHK_DPKG} --print-architecture
    OUTPUT_VARIABLE chk_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND chk_deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${chk_deb_arch})
  endif()
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME chk)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "chk command")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "ask the local verdict daemon what to do with an IP address
chk sends one IP address to the verdict daemon over its Unix-domain socket,
prints the daemon's verdict (PASS, DENY, CAPTCHA, ...) and exits with the
verdict's number, so that shell scripts and web-server hooks can use either.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME chk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DISPLAY_NAME "chk message library")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "message library of the verdict daemon's protocol (C++20)
The encoder and decoder of the messages that chk and the verdict daemon
exchange (message.proto, proto2 wire format), for daemon authors: the
library, its headers, message.proto, a CMake package (find_package(chk),
target chk::msg) and a pkg-config file (chk-msg).")

if(BUILD_SHARED_LIBS AND CHK_SOVERSION)
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME libchk-msg${CHK_SOVERSION})
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_LIB_DESCRIPTION
    "message library of the verdict daemon's protocol (run-time files)
The shared libraries that chk and daemons built with chk-dev load.")
  set(chk_lib_dep "libchk-msg${CHK_SOVERSION} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${chk_lib_dep}")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${chk_lib_dep}")
endif()

if(NOT CHK_LINK_STATIC)
  # A dynamically linked chk needs the C and C++ run-time libraries; dpkg-shlibdeps
  # names their packages.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Our own shared libraries are in another package, which dpkg-shlibdeps cannot
  # see; it finds them in the build tree and leaves them to the Depends above.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
  foreach(t chk_msg chk_proto chk_base)
    if(TARGET ${t})
      get_target_property(dir ${t} LIBRARY_OUTPUT_DIRECTORY)
      if(NOT dir)
        get_target_property(dir ${t} BINARY_DIR)
      endif()
      list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${dir})
    endif()
  endforeach()
else()
  # chk is linked statically: the package depends on nothing.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()

include(CPack)
