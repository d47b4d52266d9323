# The Debian package of the nginx module, as the archive packages nginx modules:
#   libnginx-mod-http-chk  ngx_http_chk_module.so in /usr/lib/nginx/modules, the
#                          loader /usr/share/nginx/modules-available/mod-http-chk.conf
#                          linked into /etc/nginx/modules-enabled by the
#                          maintainer scripts, the manual page
#                          ngx_http_chk_module(5) and an example configuration;
#                          Depends on the nginx module ABI that this build's
#                          nginx provides.
# Included from packaging/cpack.cmake before include(CPack). The module is loaded
# with `chk` off: nothing is checked until a configuration says `chk on;`.
if(NOT CHK_NGX_MODULE)
  return()
endif()

# The ABI: what the installed nginx provides (dpkg), else what nginx-dev says its
# modules need. Found here, not written down, so that a rebuild against another
# nginx names that one's.
set(chk_nginx_abi "")
find_program(CHK_DPKG_QUERY dpkg-query)
if(CHK_DPKG_QUERY)
  execute_process(COMMAND ${CHK_DPKG_QUERY} -W -f=\${Provides} nginx
    OUTPUT_VARIABLE chk_nginx_provides ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND chk_nginx_provides MATCHES "(nginx-abi-[^, ]+)")
    set(chk_nginx_abi ${CMAKE_MATCH_1})
  endif()
endif()
if(NOT chk_nginx_abi AND EXISTS ${CHK_NGINX_SRC}/debian/libnginx-mod.abisubstvars)
  file(STRINGS ${CHK_NGINX_SRC}/debian/libnginx-mod.abisubstvars chk_abi_line
    REGEX "^nginx:abi=")
  if(chk_abi_line MATCHES "^nginx:abi=(nginx-abi-.+)$")
    set(chk_nginx_abi ${CMAKE_MATCH_1})
  endif()
endif()
if(NOT chk_nginx_abi)
  message(WARNING "libnginx-mod-http-chk: the nginx module ABI is unknown (no nginx "
    "package providing nginx-abi-*, no nginx-dev): the package is not made")
  return()
endif()
set(CHK_NGINX_ABI ${chk_nginx_abi} CACHE INTERNAL "the nginx module ABI of this build")

set(chk_ngx_dir ${PROJECT_SOURCE_DIR}/packaging/nginx)
# Installed stripped (CPACK_STRIP_FILES does not reach a file that no target
# built): the debugging information is four fifths of the module.
set(chk_ngx_stripped ${PROJECT_BINARY_DIR}/ngx_http_chk_module/stripped/ngx_http_chk_module.so)
add_custom_command(OUTPUT ${chk_ngx_stripped}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/ngx_http_chk_module/stripped
  COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${chk_ngx_stripped} ${CHK_NGX_MODULE}
  DEPENDS ngx_http_chk_module ${CHK_NGX_MODULE}
  COMMENT "Stripping ngx_http_chk_module.so for installation"
  VERBATIM)
add_custom_target(ngx_http_chk_module_stripped ALL DEPENDS ${chk_ngx_stripped})
install(PROGRAMS ${chk_ngx_stripped} DESTINATION lib/nginx/modules COMPONENT ngxmod)
install(FILES ${chk_ngx_dir}/mod-http-chk.conf DESTINATION share/nginx/modules-available
  COMPONENT ngxmod)
install(FILES ${PROJECT_SOURCE_DIR}/ngx_http_chk_module/examples/chk-site.conf
  DESTINATION share/doc/libnginx-mod-http-chk/examples COMPONENT ngxmod)
chk_install_manpage(ngx_http_chk_module.5 man5 ngxmod)

list(APPEND CPACK_COMPONENTS_ALL ngxmod)
set(CPACK_DEBIAN_NGXMOD_PACKAGE_NAME libnginx-mod-http-chk)
set(CPACK_DEBIAN_NGXMOD_PACKAGE_SECTION httpd)
set(CPACK_COMPONENT_NGXMOD_DISPLAY_NAME "nginx module asking the local verdict daemon")
set(CPACK_COMPONENT_NGXMOD_DESCRIPTION
  "nginx module acting on the local verdict daemon's answer
ngx_http_chk_module asks the verdict daemon about each visitor from inside
nginx's own event loop, without a subrequest or a helper service, and acts on
the answer: lets the request go on with headers for the upstream, denies it,
serves the daemon's page, or redirects with the daemon's cookie; a chosen
policy applies when the daemon fails. Loaded with the check off: `chk on;`
turns it on for an http, server or location block.")
set(CPACK_DEBIAN_NGXMOD_PACKAGE_DEPENDS "${chk_nginx_abi}")
set(CPACK_DEBIAN_NGXMOD_PACKAGE_RECOMMENDS nginx)
# libc and libstdc++ are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_NGXMOD_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_NGXMOD_PACKAGE_CONTROL_EXTRA
  ${chk_ngx_dir}/postinst ${chk_ngx_dir}/postrm)
set(CPACK_DEBIAN_NGXMOD_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(CHK_BUILD_TESTS)
  add_test(NAME manpage_lint.ngx_http_chk_module.5
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/manpage_test.sh --groff groff
            --page ${PROJECT_SOURCE_DIR}/docs/ngx_http_chk_module.5 --version ${PROJECT_VERSION})
  set_tests_properties(manpage_lint.ngx_http_chk_module.5 PROPERTIES LABELS "install")
  add_test(NAME package_deb_nginx_module
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/nginx_module_package_test.sh
            --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR}
            --cpack ${CMAKE_CPACK_COMMAND} --version ${PROJECT_VERSION}
            --deb-version ${CHK_DEB_VERSION} --maintainer "${CHK_PACKAGE_MAINTAINER}")
  set_tests_properties(package_deb_nginx_module PROPERTIES LABELS "install" TIMEOUT 600
    RESOURCE_LOCK chk_install_manifest ENVIRONMENT "${CHK_NGX_TEST_ENV}")
endif()
