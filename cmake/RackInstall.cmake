# Installation under CMAKE_INSTALL_PREFIX: programs, the libraries they load, service
# units, man pages and the shell completion. Executables and libraries find each other
# through the RPATH $ORIGIN/../lib, and rack-host looks for librackagent.so in ../lib
# beside itself, so an installed tree works wherever it lies: libraries always go to
# <prefix>/lib, whatever GNUInstallDirs would choose.
include(GNUInstallDirs)
set(RACK_INSTALL_LIBDIR lib)
set(RACK_INSTALL_UNITDIR lib/systemd/system)
set(RACK_INSTALL_MIBDIR ${CMAKE_INSTALL_DATADIR}/rackagent/mibs)

# rack_install_unit(TEMPLATE): a systemd unit, configured at install time so that it
# names the programs where they were installed (a `cmake --install --prefix` decides):
# @RACK_BINDIR@ and @RACK_SBINDIR@ become absolute directories.
function(rack_install_unit template)
  get_filename_component(template ${template} ABSOLUTE)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  install(CODE "
    set(RACK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(RACK_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    set(rack_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${RACK_INSTALL_UNITDIR}/${name}\")
    message(STATUS \"Installing: \${rack_unit}\")
    configure_file(\"${template}\" \"\${rack_unit}\" @ONLY)
  ")
endfunction()

# Called at the end of the top-level list, once every folder has made its targets; a
# target that a build leaves out (the fuzz build) is skipped.
function(rack_install_targets)
  foreach(target rackplatform ovsrvutl rackagent orvipmb)
    if(TARGET ${target})
      install(TARGETS ${target} LIBRARY DESTINATION ${RACK_INSTALL_LIBDIR})
    endif()
  endforeach()
  # Services in sbin (their pages are in section 8), the operator's tools in bin.
  foreach(target rack-host rack-exporter rack-redfish rack-snmp)
    if(TARGET ${target})
      install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
    endif()
  endforeach()
  foreach(target rackctl rack-healthd)
    if(TARGET ${target})
      install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  if(TARGET rack-host)
    rack_install_unit(${CMAKE_SOURCE_DIR}/host/rack-host.service.in)
    install(FILES ${CMAKE_SOURCE_DIR}/host/rackagent.sysusers
            DESTINATION lib/sysusers.d RENAME rackagent.conf)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/rack-host.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  endif()
  if(TARGET rack-exporter)
    rack_install_unit(${CMAKE_SOURCE_DIR}/exporter/rack-exporter.service.in)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/rack-exporter.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/prometheus/rack.rules.yml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/rackagent/prometheus)
  endif()
  if(TARGET rack-redfish)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/rack-redfish.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  endif()
  if(TARGET rack-healthd)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/rack-healthd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  if(TARGET rack-snmp)
    rack_install_unit(${CMAKE_SOURCE_DIR}/snmp/rack-snmp.service.in)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/rack-snmp.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
    # The module and the base modules it imports in a directory of our own (never over a
    # system's copy of the IETF modules), and the snmp.conf lines that add it to
    # net-snmp's search list, naming the directory where it was installed.
    file(GLOB rack_base_mibs ${CMAKE_SOURCE_DIR}/snmp/mib/base/*.txt)
    install(FILES ${CMAKE_SOURCE_DIR}/snmp/mib/RACK-AGENT-MIB.txt ${rack_base_mibs}
            DESTINATION ${RACK_INSTALL_MIBDIR})
    install(CODE "
      set(RACK_MIBDIR \"\${CMAKE_INSTALL_PREFIX}/${RACK_INSTALL_MIBDIR}\")
      set(RACK_MIBCONF \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/rackagent/snmp.conf\")
      set(rack_conf \"\$ENV{DESTDIR}\${RACK_MIBCONF}\")
      message(STATUS \"Installing: \${rack_conf}\")
      configure_file(\"${CMAKE_SOURCE_DIR}/snmp/mib/snmp.conf.in\" \"\${rack_conf}\" @ONLY)
    ")
  endif()
  if(TARGET rackctl)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/rackctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${CMAKE_SOURCE_DIR}/tools/rackctl/rackctl.bash-completion
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME rackctl)
  endif()
endfunction()
