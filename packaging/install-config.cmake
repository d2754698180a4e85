# Installs the bundled configuration as $DESTDIR$KORVANE_CONFDIR/korvane.xml
# unless one is there: an admin's configuration is never replaced, a
# reinstall over it only says so. A new one gets a web interface user and a
# random password (also written, for root only, to interface.credentials
# beside it), so that no installation starts with an open interface.
# Called from the install step with KORVANE_SOURCE, KORVANE_BUILD and
# KORVANE_CONFDIR set; file(INSTALL) puts DESTDIR in front by itself.
set(dir "$ENV{DESTDIR}${KORVANE_CONFDIR}")
if(EXISTS "${dir}/korvane.xml")
  message(STATUS "Keeping the existing configuration: ${dir}/korvane.xml")
  return()
endif()
file(READ /dev/urandom password LIMIT 16 HEX)
string(LENGTH "${password}" length)
if(NOT length EQUAL 32)
  message(FATAL_ERROR "No random password could be made for the web interface")
endif()
file(READ "${KORVANE_SOURCE}/etc/korvane.xml" config)
string(REPLACE "<interfaceuser></interfaceuser>" "<interfaceuser>admin</interfaceuser>" config "${config}")
string(REPLACE "<interfacepassword></interfacepassword>" "<interfacepassword>${password}</interfacepassword>"
       config "${config}")
string(FIND "${config}" "<interfacepassword>${password}</interfacepassword>" found)
if(found EQUAL -1)
  message(FATAL_ERROR "The bundled configuration has no interface password field")
endif()
# Its own directory: two installs from one build may run at once.
string(RANDOM LENGTH 12 suffix)
set(staging "${KORVANE_BUILD}/korvane-config-${suffix}")
file(REMOVE_RECURSE "${staging}")
file(WRITE "${staging}/korvane.xml" "${config}")
file(WRITE "${staging}/interface.credentials" "admin:${password}\n")
file(INSTALL "${staging}/korvane.xml" DESTINATION "${KORVANE_CONFDIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
file(INSTALL "${staging}/interface.credentials" DESTINATION "${KORVANE_CONFDIR}" PERMISSIONS OWNER_READ OWNER_WRITE)
file(REMOVE_RECURSE "${staging}")
message(STATUS "Web interface user admin, its password in ${dir}/interface.credentials")
