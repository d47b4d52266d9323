# Run at install time (see cmake/install.cmake): writes the pkg-config module
# chk_pc_name from packaging/<name>.pc.in for the prefix being installed to.
# Set by the caller: chk_pc_name, chk_pc_in, chk_pc_libdir, chk_pc_includedir
# (both as configured, relative to the prefix or absolute), chk_pc_version.

cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")  # no trailing slash; "/" stays

# A directory inside the prefix is written as ${prefix}/..., so that
# `pkg-config --define-prefix` and PKG_CONFIG_SYSROOT_DIR work as usual.
function(chk_pc_dir out dir)
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${prefix}" NORMALIZE OUTPUT_VARIABLE abs)
  string(REGEX REPLACE "(.)/$" "\\1" abs "${abs}")
  if(prefix STREQUAL "/")
    set(${out} "${abs}" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${prefix}/" n)
  string(SUBSTRING "${abs}/" 0 ${n} head)
  if(head STREQUAL "${prefix}/")
    string(SUBSTRING "${abs}" ${n} -1 rest)
    set(${out} "\${prefix}/${rest}" PARENT_SCOPE)
  else()
    set(${out} "${abs}" PARENT_SCOPE)
  endif()
endfunction()

chk_pc_dir(libdir "${chk_pc_libdir}")
chk_pc_dir(includedir "${chk_pc_includedir}")
set(PROJECT_VERSION "${chk_pc_version}")

cmake_path(ABSOLUTE_PATH chk_pc_libdir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE pc_dir)
set(pc_file "$ENV{DESTDIR}${pc_dir}/pkgconfig/${chk_pc_name}.pc")
message(STATUS "Installing: ${pc_file}")
configure_file("${chk_pc_in}" "${pc_file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc_file}")
