# Run by CPack only, while it stages the package (DESTDIR points at the staging root):
# the example settings become the package's conffile /etc/default/wgnode.
file(INSTALL ${CMAKE_CURRENT_LIST_DIR}/wgnode.env DESTINATION /etc/default
     RENAME wgnode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
