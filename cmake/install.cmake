# Installation and the Debian package.
#
# The monitor is a system daemon that only an administrator (or its unit)
# starts, so it goes into sbin; the checker needs no privilege and goes into
# bin. config.yaml is read from the working directory, which the unit fixes
# to the configuration directory.

include(GNUInstallDirs)

install(TARGETS file-access-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET file-access-monitor-check)
  install(TARGETS file-access-monitor-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB fam_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${fam_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The shipper's configuration that applies the README's field mapping.
install(FILES packaging/rsyslog/file-access-monitor-ecs.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The package's version is the changelog's.
file(STRINGS packaging/changelog fam_changelog_top LIMIT_COUNT 1)
if(NOT fam_changelog_top MATCHES "^file-access-monitor \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}")
endif()

# Man pages and the changelog go in compressed, as Debian keeps them.
find_program(GZIP gzip REQUIRED)
set(FAM_GZIPPED)
foreach(pair "packaging/man/file-access-monitor.8;man8" "packaging/man/file-access-monitor-check.1;man1"
             "packaging/changelog;doc")
  list(GET pair 0 source)
  list(GET pair 1 where)
  get_filename_component(name ${source} NAME)
  set(out ${PROJECT_BINARY_DIR}/packaging/gz/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/gz
    COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/${source} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND FAM_GZIPPED ${out})
  if(where STREQUAL doc)
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/${where})
  endif()
endforeach()
add_custom_target(fam_gzipped ALL DEPENDS ${FAM_GZIPPED})

# The journal catalog of the monitor's message ids, for journalctl -x.
install(FILES packaging/file-access-monitor.catalog DESTINATION lib/systemd/catalog)

# The service's static account.
install(FILES packaging/sysusers.conf DESTINATION lib/sysusers.d RENAME file-access-monitor.conf)

# The configuration directory and the unit's paths depend on the prefix the
# install runs with, which for CPack is not the prefix of the configure
# step; so both are worked out at install time. A /usr prefix keeps its
# configuration in /etc, any other in <prefix>/etc, as GNUInstallDirs does.
set(FAM_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/file-access-monitor.service.in)
set(FAM_UNIT_STAGE ${PROJECT_BINARY_DIR}/packaging)
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(fam_sysconfdir "/etc")
  else()
    set(fam_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  set(FAM_CONFDIR "${fam_sysconfdir}/file-access-monitor")
]])
# Installs to different prefixes may run at once (CPack, tests): each
# stages its unit in a directory of its own.
install(CODE "
  set(FAM_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(FAM_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  string(MD5 fam_stage \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(fam_stage \"${FAM_UNIT_STAGE}/\${fam_stage}\")
  configure_file(\"${FAM_UNIT_TEMPLATE}\" \"\${fam_stage}/file-access-monitor.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
       TYPE FILE FILES \"\${fam_stage}/file-access-monitor.service\")
  file(REMOVE_RECURSE \"\${fam_stage}\")
  # The package's postinst makes it readable by root only.
  file(INSTALL DESTINATION \"\${FAM_CONFDIR}\"
       TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/packaging/config.yaml\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME file-access-monitor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "file-access-monitor developers <maintainers@file-access-monitor.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "eBPF monitor that logs every openat of watched files")
# One line of the extended description each, as dpkg shows them.
set(CPACK_PACKAGE_DESCRIPTION
    "A small kernel probe runs at the entry of every openat.\nFor each open of a watched path the monitor logs the caller's pid, user,\nlogin user, command name and open flags.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the executables' own shared-library needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
