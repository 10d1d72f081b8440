# Where an install of vltd puts its configuration, as one rule used twice:
# at configure time (the node is compiled with the directory it looks in when
# no -config is given) and at install time (`cmake --install --prefix P` may
# name another prefix than the one configured).
#
# The rule:
#   - CMAKE_INSTALL_SYSCONFDIR given as an absolute path: that path + /vltd;
#   - prefix /usr (or /): /etc/vltd, where a distribution package puts it;
#   - any other prefix: PREFIX/CMAKE_INSTALL_SYSCONFDIR/vltd (etc by default).
#
# GNUInstallDirs maps a /opt/<pkg> prefix to /etc/opt/<pkg>. That mapping is
# deliberately not followed: an install into a prefix writes nothing outside
# it, so a user without root can install into /opt/x or ~/.local. A packager
# who wants /etc/opt/<pkg> says so with -DCMAKE_INSTALL_SYSCONFDIR=/etc/opt/<pkg>.
#
# Usable from an install script, where only this file's function exists.

# vlt_config_dir(<out> <prefix> <sysconfdir>): sets <out> to the directory
# that holds vltd.yaml for an install into <prefix>.
function(vlt_config_dir out prefix sysconfdir)
  if(sysconfdir STREQUAL "")
    set(sysconfdir "etc")
  endif()
  string(REGEX REPLACE "/+$" "" _prefix "${prefix}")
  if(IS_ABSOLUTE "${sysconfdir}")
    set(_dir "${sysconfdir}/vltd")
  elseif(_prefix STREQUAL "/usr" OR _prefix STREQUAL "")
    set(_dir "/${sysconfdir}/vltd")
  else()
    set(_dir "${_prefix}/${sysconfdir}/vltd")
  endif()
  set(${out} "${_dir}" PARENT_SCOPE)
endfunction()
