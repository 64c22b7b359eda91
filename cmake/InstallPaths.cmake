# Where an install puts the service's files (GNUInstallDirs below the install prefix); the
# unit, the start script, the Debian package and the packaging tests all name these.
include(GNUInstallDirs)
# Absolute: below /usr the configuration belongs in /etc, not /usr/etc.
set(CCSERVER_ENV_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/ccserver)
set(CCSERVER_START_DIR ${CMAKE_INSTALL_LIBEXECDIR}/ccserver)
set(CCSERVER_START_SCRIPT ${CMAKE_INSTALL_FULL_LIBEXECDIR}/ccserver/ccserver-start)
# systemd looks in lib/systemd/system below /usr and /usr/local alike.
set(CCSERVER_UNIT_DIR lib/systemd/system)
