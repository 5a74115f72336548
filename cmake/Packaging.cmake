# Installation and the Debian package (cpack -G DEB).
#
# Layout under the prefix (/usr for the package):
#   lib/stationhub/       the programs, the control modules (libvidara.so,
#                         libglimmet.so, ...) and the control framework library,
#                         side by side as in the build's bin folder
#   bin/                  symbolic links to the programs
#   share/man/man1/       stationhub.1
#   lib/systemd/system/   stationhub.service (the system service)
#   lib/systemd/user/     stationhub.service (the user service)
#   lib/sysusers.d/, lib/tmpfiles.d/   the service's user and folders
#   lib/sysctl.d/                      the receive-buffer ceiling the stream sockets need
#   share/stationhub/logrotate         the event log's rotation rule, copied to
#                                      /etc/logrotate.d/stationhub by the postinst
#
# A host's module loader looks for modules in the folder of the running
# program, which it takes from /proc/self/exe: the real file, not the link in
# bin/. So programs and modules stay together in lib/stationhub, nothing needs
# configuring, and an RPATH of $ORIGIN finds the framework library there.
include(GNUInstallDirs)

set(STATIONHUB_INSTALL_PKGLIBDIR "lib/stationhub" CACHE STRING
    "Folder under the prefix for the programs and control modules")

# The targets to install, found by type so that a module or program added
# later is installed too: every program under tools/, and every shared library
# (the platform's) and module library (the controls') outside the tests and
# benchmarks.
function(stationhub_collect_targets dir programs libraries)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND dir MATCHES "/tools/")
      list(APPEND ${programs} ${t})
    elseif(type MATCHES "^(SHARED|MODULE)_LIBRARY$" AND NOT dir MATCHES "/(tests|bench|fuzz)(/|$)")
      list(APPEND ${libraries} ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    stationhub_collect_targets(${sub} ${programs} ${libraries})
  endforeach()
  set(${programs} ${${programs}} PARENT_SCOPE)
  set(${libraries} ${${libraries}} PARENT_SCOPE)
endfunction()

set(stationhub_programs)
set(stationhub_libraries)
stationhub_collect_targets(${PROJECT_SOURCE_DIR} stationhub_programs stationhub_libraries)

set_target_properties(${stationhub_programs} ${stationhub_libraries} PROPERTIES
  INSTALL_RPATH "$ORIGIN")
# A control module is loaded by a host that has loaded the platform's
# libraries already, so it needs no path to them in the build tree; it is
# linked with its installed RPATH at once, which install then leaves as it is
# (CMake cannot rewrite the build RPATH of a module library in place).
foreach(t IN LISTS stationhub_libraries)
  get_target_property(type ${t} TYPE)
  if(type STREQUAL "MODULE_LIBRARY")
    set_target_properties(${t} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
  endif()
endforeach()
install(TARGETS ${stationhub_programs}
  RUNTIME DESTINATION ${STATIONHUB_INSTALL_PKGLIBDIR} COMPONENT stationhub)
install(TARGETS ${stationhub_libraries}
  LIBRARY DESTINATION ${STATIONHUB_INSTALL_PKGLIBDIR} COMPONENT stationhub
  NAMELINK_SKIP)

# bin/PROGRAM -> ../lib/stationhub/PROGRAM
file(RELATIVE_PATH stationhub_link_prefix "/${CMAKE_INSTALL_BINDIR}"
     "/${STATIONHUB_INSTALL_PKGLIBDIR}")
set(stationhub_links_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${stationhub_links_dir})
foreach(t IN LISTS stationhub_programs)
  get_target_property(name ${t} OUTPUT_NAME)
  if(NOT name)
    set(name ${t})
  endif()
  file(CREATE_LINK ${stationhub_link_prefix}/${name} ${stationhub_links_dir}/${name} SYMBOLIC)
  install(FILES ${stationhub_links_dir}/${name} DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT stationhub)
endforeach()

# The manual page, compressed as Debian keeps them.
find_program(STATIONHUB_GZIP gzip REQUIRED)
set(stationhub_man ${CMAKE_BINARY_DIR}/stationhub.1.gz)
add_custom_command(OUTPUT ${stationhub_man}
  COMMAND ${STATIONHUB_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/stationhub.1 > ${stationhub_man}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/stationhub.1
  COMMENT "Compressing the stationhub manual page")
add_custom_target(stationhub_manpage ALL DEPENDS ${stationhub_man})
install(FILES ${stationhub_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT stationhub)

# The service units, naming the installed program. They are made at install
# time, when the prefix is known: cpack installs under /usr whatever the build
# was configured with.
install(CODE "
  set(STATIONHUB_UNIT_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/stationhub\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/stationhub.service.in\"
    \"${CMAKE_BINARY_DIR}/systemd/system/stationhub.service\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/stationhub-user.service.in\"
    \"${CMAKE_BINARY_DIR}/systemd/user/stationhub.service\" @ONLY)
  set(STATIONHUB_REELKEEP_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/reelkeep\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/reelkeep@.service.in\"
    \"${CMAKE_BINARY_DIR}/systemd/system/reelkeep@.service\" @ONLY)
  " COMPONENT stationhub)
install(FILES ${CMAKE_BINARY_DIR}/systemd/system/stationhub.service
  DESTINATION lib/systemd/system COMPONENT stationhub)
install(FILES ${CMAKE_BINARY_DIR}/systemd/system/reelkeep@.service
  DESTINATION lib/systemd/system COMPONENT stationhub)
install(FILES ${CMAKE_BINARY_DIR}/systemd/user/stationhub.service
  DESTINATION lib/systemd/user COMPONENT stationhub)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/stationhub.sysusers
  DESTINATION lib/sysusers.d RENAME stationhub.conf COMPONENT stationhub)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/stationhub.tmpfiles
  DESTINATION lib/tmpfiles.d RENAME stationhub.conf COMPONENT stationhub)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysctl/60-stationhub.conf
  DESTINATION lib/sysctl.d COMPONENT stationhub)
# The settings file a fresh install starts from (every station unused); the
# postinst copies it to /etc/stationhub once.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/Stationhub.cfg
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/stationhub COMPONENT stationhub)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate/stationhub
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/stationhub/logrotate COMPONENT stationhub)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/stationhub COMPONENT stationhub)

# The Debian package.
set(CPACK_PACKAGE_NAME "stationhub")
set(CPACK_PACKAGE_VENDOR "Halvorn Co., Ltd")
set(CPACK_PACKAGE_CONTACT "Stationhub maintainers <stationhub@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Relay of live video and audio from Vidara video servers")
set(CPACK_PACKAGE_DESCRIPTION
    "Stationhub links to up to four Vidara video servers and fans their live MPEG-4 video and\n\
audio out over UDP to viewing, recording and talking clients. The package holds the relay\n\
with a systemd service and its HTTP status page, the Vidara, Glimmet, Reelkeep and Voxcast\n\
control modules, and the glimmet, reelkeep, voxcast, vidara-view, relay-client, controlhost\n\
and vidara-sim programs.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies from dpkg-shlibdeps; the framework library is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_BINARY_DIR}/bin" "${CMAKE_BINARY_DIR}/lib")
# The offscreen Qt platform is in libqt6gui6 (found above); adduser makes the
# service's user where systemd-sysusers is missing; LAME is loaded at run time;
# the RTSP side (--rtsp) loads GStreamer's appsrc and RTP payloaders as plugins.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adduser, libmp3lame0, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
include(CPack)
