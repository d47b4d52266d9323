# Installation and Debian packages.
#
#   component "runtime": bin/chk and its manual page
#   component "stubd":   bin/chk-stubd, the stub daemon that callers test
#                        against, and its manual page
#   component "gate":    sbin/chk-gate, the gateway for web servers: its
#                        systemd unit and sockets, its configuration file,
#                        chk-gate.8 and chk-gate.toml.5, the proxies' snippets
#   component "lib":     in a shared build only, the packaged libraries'
#                        run-time files (libchk_msg.so... with proto and base)
#   component "client":  libchk_client.so.<major>, the C interface
#   component "python":  the module chk_client, over libchk_client.so.<major>
#   component "dev":     the libraries (message, frame, client: static archives
#                        that hold the layers they link, and the packaged
#                        libraries), their public headers and what those
#                        include, message.proto, under include/chk (the C
#                        header as <chk/client.h>), the CMake package
#                        (find_package(chk CONFIG): chk::msg, chk::frame,
#                        chk::client, chk::client_shared), the pkg-config
#                        modules chk-msg, chk-frame, chk-client (C, shared) and
#                        chk-client++ (C++, static), chk_client.3 and
#                        chk_client++.3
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

# ---- The stub daemon ------------------------------------------------------------

# What users of the client library (and of chk) test against: a package of its
# own, since neither the command's users nor the libraries' need it, and a test
# machine needs no development files to run it.
install(TARGETS chk-stubd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT stubd)
if(BUILD_SHARED_LIBS)
  set_target_properties(chk-stubd PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
chk_install_manpage(chk-stubd.1 man1 stubd)

# ---- The gateway ------------------------------------------------------------------

# chk-gate is a daemon that systemd starts: sbin, with its unit and sockets, its
# configuration file (the Debian package's conffile), its manual pages, and the
# proxies' snippets as examples.
#
# The configuration and the units live outside the prefix when it is /usr (as
# GNUInstallDirs puts SYSCONFDIR at /etc for it): /etc/chk-gate and
# /lib/systemd/system, where Debian's tools look for them. Any other prefix
# keeps them inside (PREFIX/etc/chk-gate, PREFIX/lib/systemd/system), so that
# installing into a scratch prefix never writes to the machine's /etc. Decided
# when installing, since CPack stages into a prefix of its own that ends in
# /usr; file(INSTALL) adds DESTDIR.
install(TARGETS chk-gate RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT gate)
if(BUILD_SHARED_LIBS)
  set_target_properties(chk-gate PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
set(chk_gate_dir ${PROJECT_SOURCE_DIR}/cmd/chk-gate)
install(CODE "
  set(chk_root \"\${CMAKE_INSTALL_PREFIX}\")
  if(chk_root MATCHES \"(^|.*[^/])/usr/?$\")
    set(chk_root \"\${CMAKE_MATCH_1}\")
  endif()
  file(INSTALL DESTINATION \"\${chk_root}/etc/chk-gate\" TYPE FILE
       RENAME chk-gate.toml FILES \"${chk_gate_dir}/chk-gate.toml.example\")
  file(INSTALL DESTINATION \"\${chk_root}/lib/systemd/system\" TYPE FILE FILES
       \"${chk_gate_dir}/systemd/chk-gate.service\"
       \"${chk_gate_dir}/systemd/chk-gate.socket\"
       \"${chk_gate_dir}/systemd/chk-gate-ops.socket\")
  " COMPONENT gate)
# The whole folder: every proxy's snippet that is added later comes along.
install(DIRECTORY ${chk_gate_dir}/snippets/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/chk-gate/examples
        COMPONENT gate)
chk_install_manpage(chk-gate.8 man8 gate)
chk_install_manpage(chk-gate.toml.5 man5 gate)

# ---- The libraries for daemon authors and callers ------------------------------

# Installed and exported as chk::<name>: the packaged libraries (base, proto,
# msg: static or shared with BUILD_SHARED_LIBS) as they are; frame and client
# as whole static archives (below); client_shared is libchk_client.so.<major>,
# the C API alone.
#
# A static archive needs what it links at the caller's link. frame and client
# link static layers of the tree that are no interface of theirs (the client
# links frame, the socket helpers, the token reader), so the installed
# libchk_frame.a and libchk_client.a carry those layers' objects instead of
# making them libraries of their own: a caller links one archive, and nothing
# but the packaged libraries beside it. The tree's own targets stay as they are
# (the command and the tests link them); chk_<name>_archive is packed from the
# same objects, nothing is compiled twice.
function(chk_add_archive name)
  set(todo chk_${name})
  set(seen "")
  set(objects "")
  set(deps "")
  set(links "")
  while(todo)
    list(POP_FRONT todo t)
    # A private link of a static library reads $<LINK_ONLY:t>; other generator
    # expressions are build-only ($<BUILD_INTERFACE:chk_warnings>).
    if(t MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(t ${CMAKE_MATCH_1})
    elseif(t MATCHES "^\\$<")
      continue()
    endif()
    if(TARGET ${t})
      get_target_property(real ${t} ALIASED_TARGET)
      if(real)
        set(t ${real})
      endif()
    endif()
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    string(REGEX REPLACE "^chk_" "" short "${t}")
    if(NOT TARGET ${t} OR NOT t MATCHES "^chk_")
      list(APPEND links ${t})  # the system's (Threads::Threads, say)
    elseif(short IN_LIST CHK_PACKAGED_LIBRARIES)
      list(APPEND links ${t})  # installed as it is
    else()
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "STATIC_LIBRARY")
        message(FATAL_ERROR "${t} (${type}) cannot be packed into libchk_${name}.a")
      endif()
      list(APPEND objects $<TARGET_OBJECTS:${t}>)
      list(APPEND deps ${t})
      get_target_property(sub ${t} LINK_LIBRARIES)
      if(sub)
        list(APPEND todo ${sub})
      endif()
    endif()
  endwhile()

  set(a chk_${name}_archive)
  add_library(${a} STATIC ${objects})
  add_dependencies(${a} ${deps})
  set_target_properties(${a} PROPERTIES OUTPUT_NAME chk_${name} EXPORT_NAME ${name}
    LINKER_LANGUAGE CXX ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/lib)
  target_compile_features(${a} PUBLIC cxx_std_20)
  target_link_libraries(${a} PUBLIC ${links})
  # The public headers are the tree target's (its file sets).
  get_target_property(sets chk_${name} INTERFACE_HEADER_SETS)
  foreach(set IN LISTS sets)
    if(set STREQUAL "HEADERS")
      set(prop HEADER_SET)
      set(dirs_prop HEADER_DIRS)
    else()
      set(prop HEADER_SET_${set})
      set(dirs_prop HEADER_DIRS_${set})
    endif()
    get_target_property(files chk_${name} ${prop})
    get_target_property(dirs chk_${name} ${dirs_prop})
    target_sources(${a} PUBLIC FILE_SET ${set} TYPE HEADERS BASE_DIRS ${dirs} FILES ${files})
  endforeach()
endfunction()
chk_add_archive(frame)
chk_add_archive(client)

set(chk_lib_targets chk_base chk_proto chk_msg chk_frame_archive chk_client_archive)

# While the major version is 0 every minor version may change the C++ ABI of the
# packaged libraries.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(CHK_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(CHK_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

foreach(t chk_base chk_proto chk_msg)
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

# The headers that the public ones include and no installed file set holds
# (a header of a layer packed into an archive, say) are installed too, under
# their repository paths: exactly what the public headers need to compile,
# found by following their #include "..." lines. A header that changes its
# includes reconfigures the build.
function(chk_install_included_headers)
  set(public "")
  foreach(t IN LISTS chk_lib_targets ITEMS chk_client_shared)
    get_target_property(sets ${t} INTERFACE_HEADER_SETS)
    foreach(set IN LISTS sets)
      if(set STREQUAL "HEADERS")
        get_target_property(files ${t} HEADER_SET)
      else()
        get_target_property(files ${t} HEADER_SET_${set})
      endif()
      list(APPEND public ${files})
    endforeach()
  endforeach()
  set(todo ${public})
  set(seen "")
  while(todo)
    list(POP_FRONT todo h)
    if(h IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${h})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${h})
    file(STRINGS ${h} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${inc})
        message(FATAL_ERROR "${h} includes \"${inc}\", which is not a path in the tree")
      endif()
      list(APPEND todo ${PROJECT_SOURCE_DIR}/${inc})
      if(NOT ${PROJECT_SOURCE_DIR}/${inc} IN_LIST public)
        cmake_path(GET inc PARENT_PATH dir)
        install(FILES ${PROJECT_SOURCE_DIR}/${inc}
                DESTINATION ${CHK_INSTALL_INCLUDEDIR}/${dir} COMPONENT dev)
        list(APPEND public ${PROJECT_SOURCE_DIR}/${inc})
      endif()
    endforeach()
  endwhile()
endfunction()
chk_install_included_headers()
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

# The manual pages of the C and the C++ interface, with the headers.
chk_install_manpage(chk_client.3 man3 dev)
chk_install_manpage(chk_client++.3 man3 dev)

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
