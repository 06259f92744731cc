# The Debian package of cobble-ssh, made by CPack from the install rules (scripts/package.sh
# runs it). Dependencies on shared libraries are computed from the installed binary by
# dpkg-shlibdeps; libcurl is opened at run time (dlopen), so the binary does not record it and
# it is named here by hand. 7.66 is the first libcurl with curl_multi_poll, which every transfer
# waits in; libcurl.so.4 with OpenSSL is Debian's libcurl4.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cobble-ssh)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "cobble-ssh developers <cobble-ssh@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "OpenSSH proxy command that reaches CobbleWard theres over a peer-to-peer tunnel")
set(CPACK_PACKAGE_DESCRIPTION
    "cobble-ssh is named as an SSH client's ProxyCommand. It picks one of the desktop app's\n\
signed-in accounts, gets the there's endpoint from the account's registry or its cache,\n\
opens an encrypted peer-to-peer tunnel to the there and copies standard input and output\n\
to a TCP port on it. Tunnels live in an on-demand background broker.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.66.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client")
# cobble-ssh_<version>_<architecture>.deb, the architecture as dpkg names it.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Control files with the modes dpkg-deb and lintian expect (0644), whatever the umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
