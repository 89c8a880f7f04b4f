# Run by CPack only, while it stages the package (DESTDIR points at the staging root):
# the example settings become the package's conffile /etc/default/wgnode.
file(INSTALL ${CMAKE_CURRENT_LIST_DIR}/wgnode.env DESTINATION /etc/default
     RENAME wgnode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The directories file(INSTALL) made for it carry the builder's umask (0775 under umask 002).
file(CHMOD $ENV{DESTDIR}/etc $ENV{DESTDIR}/etc/default DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
