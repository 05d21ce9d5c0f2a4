# Debian package of the agent: `cpack -G DEB` in a build directory.
#
# The package holds the binary, the commented default configuration (a
# conffile: upgrades keep local edits), the systemd unit with an example
# drop-in, the logrotate configuration and the log directory. The agent's
# log file itself is created by the postinst script, so that upgrades and
# reinstalls never replace a log that is being written.
# Dependencies are computed from the binary's shared libraries.

set(qcla_pkg_dir ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${qcla_pkg_dir}/config.yml
        DESTINATION /etc/quv-cloud-log-agent
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${qcla_pkg_dir}/quv-cloud-log-agent.service
        DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${qcla_pkg_dir}/logrotate.conf
        DESTINATION /etc/logrotate.d
        RENAME quv-cloud-log-agent
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${qcla_pkg_dir}/environment.conf.example ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/quv-cloud-log-agent
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(GLOB qcla_doc_pages ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${qcla_doc_pages}
        DESTINATION share/doc/quv-cloud-log-agent/docs
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY DESTINATION /var/log/quv-cloud-log-agent
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME quv-cloud-log-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quv-cloud-log-agent maintainers")
set(CPACK_PACKAGE_CONTACT "quv-cloud-log-agent maintainers <maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forwards host logs to the Quv Cloud Log service")
set(CPACK_PACKAGE_DESCRIPTION
    "A log-shipping agent that follows log files, watches report directories,\n\
polls MySQL slow-query logs and accepts messages posted by local programs,\n\
and delivers everything to the Quv Cloud Log service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${qcla_pkg_dir}/debian/conffiles
    ${qcla_pkg_dir}/debian/postinst
    ${qcla_pkg_dir}/debian/prerm
    ${qcla_pkg_dir}/debian/postrm)

include(CPack)
