#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a throwaway root and
# checks what an operator gets: the files and their modes (also when the checkout was made
# with umask 002), the control fields, the conffile, an unenabled unit that systemd accepts
# and rates "OK" for exposure, a unit whose defaults make a valid command line, maintainer
# scripts that install, upgrade (restarting the unit), remove and purge as Debian's helpers
# do, and a package that lintian passes without an error or a warning.
set -euo pipefail

: "${WGNODE_BUILD_DIR:?}" "${WGNODE_SOURCE_DIR:?}"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps systemd-analyze readelf nm strip lintian unshare; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (run scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A checkout made with umask 002 has group-writable files; the control files (and the
# maintainer scripts among them) come from such a copy here, and the package is built under
# that umask, so no mode may come from either.
loose="$work/loose"
mkdir "$loose"
for f in conffiles postinst prerm postrm; do
  cp "$WGNODE_SOURCE_DIR/packaging/$f" "$loose/$f"
  chmod g+w "$loose/$f"
done
control_extra="$loose/conffiles;$loose/postinst;$loose/prerm;$loose/postrm"
build_deb() {  # <output dir> [cpack -D ...]: the .deb, built as a umask 002 checkout would
  local out=$1
  shift
  # -B keeps cpack's staging area and the .deb out of the build tree.
  if ! (umask 002 && cd "$WGNODE_BUILD_DIR" &&
        cpack -G DEB -B "$out" -D "CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA=$control_extra" "$@") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
  fi
}
build_deb "$work/out"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$WGNODE_BUILD_DIR/CPackConfig.cmake")
release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$WGNODE_BUILD_DIR/CPackConfig.cmake")
deb="$work/out/wgnode_${version}-${release}_$(dpkg --print-architecture).deb"
[[ -f $deb ]] || { ls -l "$work/out" >&2; echo "FAIL: expected package $deb" >&2; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

root="$work/root"
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

# --- files
bin="$root/usr/sbin/wgnode"
unit="$root/usr/lib/systemd/system/wgnode.service"
[[ -f $bin && -x $bin ]] || fail "usr/sbin/wgnode missing or not executable"
[[ $(head -c4 "$bin" | od -An -c | tr -d ' ') == '177ELF' ]] || fail "usr/sbin/wgnode is not an ELF file"
# The packaged program is this build's (same build ID), not a stale one.
build_id() { readelf -n "$1" | sed -n 's/.*Build ID: //p'; }
[[ $(build_id "$bin") == "$(build_id "$WGNODE_BUILD_DIR/wgnode")" ]] || fail "packaged wgnode is not the build tree's wgnode"
# The program runs idle on every host and its pages are most of what it keeps resident: the
# packaged (stripped) program of an optimised build stays within 1.5 MiB. Debug builds are
# not optimised for anything, so they are not held to it.
bin_size=$(stat -c %s "$bin")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$WGNODE_BUILD_DIR/CMakeCache.txt")
echo "usr/sbin/wgnode: $bin_size bytes ($build_type)"
if [[ $build_type =~ ^(Release|RelWithDebInfo|MinSizeRel)$ ]] && ((bin_size > 1572864)); then
  fail "usr/sbin/wgnode is $bin_size bytes, above 1.5 MiB (1572864)"
fi
for f in usr/lib/systemd/system/wgnode.service usr/share/doc/wgnode/README.md \
         usr/share/doc/wgnode/LICENSE usr/share/doc/wgnode/examples/wgnode.env etc/default/wgnode \
         usr/share/doc/wgnode/copyright usr/share/doc/wgnode/changelog.Debian.gz usr/share/man/man8/wgnode.8.gz; do
  [[ -f $root/$f ]] || fail "$f missing from the package"
done
cmp -s "$root/etc/default/wgnode" "$WGNODE_SOURCE_DIR/packaging/wgnode.env" || fail "etc/default/wgnode differs from packaging/wgnode.env"
cmp -s "$root/usr/share/doc/wgnode/examples/wgnode.env" "$WGNODE_SOURCE_DIR/packaging/wgnode.env" || fail "example settings differ from packaging/wgnode.env"
grep -q '^ExecStart=/usr/sbin/wgnode ' "$unit" || fail "the packaged unit does not start /usr/sbin/wgnode"

# The packaged program is the build's with its debugging information and symbols stripped,
# nothing else (README, "Building by hand").
strip -o "$work/stripped" "$WGNODE_BUILD_DIR/wgnode"
cmp -s "$work/stripped" "$bin" ||
  fail "usr/sbin/wgnode ($(stat -c %s "$bin") bytes) is not the build's wgnode stripped ($(stat -c %s "$work/stripped") bytes)"
# `wgnode version` of the packaged program names the package's version and the build's commit.
packaged_version=$("$bin" version) || fail "usr/sbin/wgnode version exits $?"
[[ $(head -n1 <<<"$packaged_version") == "wgnode $version" ]] ||
  fail "usr/sbin/wgnode version says '$(head -n1 <<<"$packaged_version")', the package is $version"
[[ $(grep '^commit ' <<<"$packaged_version") == "$("$WGNODE_BUILD_DIR/wgnode" version | grep '^commit ')" ]] ||
  fail "usr/sbin/wgnode version names another commit than the build's wgnode"

# --- control area: the settings survive upgrades, nothing enables or starts the service
grep -qx '/etc/default/wgnode' "$work/control/conffiles" 2>/dev/null || fail "/etc/default/wgnode is not a conffile"
[[ ! -e $work/control/preinst ]] || fail "unexpected maintainer script preinst"
for script in postinst prerm postrm; do
  [[ -f $work/control/$script ]] || fail "maintainer script $script missing"
done
[[ -z $(find "$root" -path '*/etc/systemd/*' -print -quit) ]] || fail "the package enables the unit (files under etc/systemd)"

# --- modes: set by the build, whatever the checkout's and the builder's umask
bad_modes=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '
  { mode = $1; name = $6 }
  mode ~ /^d/ && mode != "drwxr-xr-x" { print mode, name }
  mode ~ /^-/ && name == "./usr/sbin/wgnode" && mode != "-rwxr-xr-x" { print mode, name }
  mode ~ /^-/ && name != "./usr/sbin/wgnode" && mode != "-rw-r--r--" { print mode, name }')
[[ -z $bad_modes ]] || fail "files with modes the build did not set:"$'\n'"$bad_modes"
bad_modes=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '
  { mode = $1; name = $6; sub(/^\.\//, "", name) }
  mode ~ /^-/ && name ~ /^(postinst|prerm|postrm)$/ && mode != "-rwxr-xr-x" { print mode, name }
  mode ~ /^-/ && name !~ /^(postinst|prerm|postrm)$/ && mode != "-rw-r--r--" { print mode, name }')
[[ -z $bad_modes ]] || fail "control files with modes the build did not set:"$'\n'"$bad_modes"

# --- fields
field() { dpkg-deb -f "$deb" "$1"; }
depends=$(field Depends)
echo "Depends: $depends"
echo "Recommends: $(field Recommends)"
# Package names of the Depends field, one a line (version constraints dropped).
dep_names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
has_dep() { grep -qxF -- "$1" <<<"$dep_names"; }
for pkg in iproute2 procps libc6; do
  has_dep "$pkg" || fail "Depends lacks $pkg"
done
# Every shared library the program loads must come from a package it depends on: those it
# links, and libssl.so.3, which it loads itself for wss:// (and which must not be linked, or
# every ws:// agent would map it).
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
! grep -Eq '^lib(ssl|crypto)\.so' <<<"$needed" || fail "wgnode links OpenSSL: $(tr '\n' ' ' <<<"$needed")"
while read -r soname; do
  owner=""
  for dir in /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib /lib; do
    [[ -e $dir/$soname ]] || continue
    owner=$(dpkg-query -S "$dir/$soname" 2>/dev/null | head -n1 | cut -d: -f1) && [[ -n $owner ]] && break
  done
  if [[ -z $owner ]]; then
    fail "no Debian package owns $soname"
  elif ! has_dep "$owner"; then
    fail "Depends lacks $owner (provides $soname)"
  fi
done < <(printf '%s\nlibssl.so.3\n' "$needed")
# Each library the program loads costs an idle agent its pages whether it is called or not, so
# each must serve one of the symbols the program imports. GNU ld keeps a library that only a
# section it then collects away refers to (libm, for fmt's long double formatting); the
# layout with the C++ runtime linked in is the one that collects sections.
static_libs=$(sed -n 's/^WGNODE_STATIC_LIBS:BOOL=//p' "$WGNODE_BUILD_DIR/CMakeCache.txt")
sanitize=$(sed -n 's/^WGNODE_SANITIZE:STRING=//p' "$WGNODE_BUILD_DIR/CMakeCache.txt")
if [[ $static_libs == ON && -z $sanitize ]]; then
  imports=$(nm -D --undefined-only "$bin" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
  while read -r soname; do
    for dir in /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib /lib; do
      [[ -e $dir/$soname ]] || continue
      exports=$(nm -D --defined-only "$dir/$soname" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
      comm -12 <(echo "$imports") <(echo "$exports") | grep -q . ||
        fail "wgnode loads $soname and uses nothing of it (is lld installed? see CMakeLists.txt)"
      break
    done
  done <<<"$needed"
fi
[[ $(field Recommends) == *wireguard-tools* ]] || fail "Recommends lacks wireguard-tools"
[[ $(field Recommends) == *nftables* ]] || fail "Recommends lacks nftables (nft, for WGNODE_MASQUERADE)"
[[ $(field Package) == wgnode && -n $(field Maintainer) && -n $(field Description) ]] || fail "Package, Maintainer or Description field wrong"

# --- systemd accepts the unit. verify insists that ExecStart's program exists, so a copy
# points at the unpacked one; verify exits 0 even on unknown keys or bad values, so any
# output at all counts as a failure.
mkdir "$work/verify"
sed "s|^ExecStart=/usr/sbin/wgnode |ExecStart=$bin |" "$unit" >"$work/verify/wgnode.service"
if ! verify_out=$(systemd-analyze verify --man=no "$work/verify/wgnode.service" 2>&1) || [[ -n $verify_out ]]; then
  fail "systemd-analyze verify rejects the unit:"$'\n'"$verify_out"
fi
# Its exposure, as systemd rates it offline: 3.0 or lower is "OK".
exposure=$(systemd-analyze security --offline=true --no-pager "$work/verify/wgnode.service" 2>&1 |
           sed -n 's/.*Overall exposure level for wgnode.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: $exposure"
[[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' ||
  fail "systemd-analyze security rates the unit ${exposure:-?}, above 3.0"
# The README quotes the rating: it must be the one systemd gives the unit now.
readme="$WGNODE_SOURCE_DIR/README.md"
quoted=$(sed -n 's/.*`systemd-analyze security wgnode` rates the unit \([0-9.]*\) .*/\1/p' "$readme")
[[ -n $quoted && $quoted == "$exposure" ]] ||
  fail "README quotes exposure ${quoted:-(none found)}, systemd-analyze security says ${exposure:-?}"
# One line per setting: a second StateDirectory= (say) silently wins over the first, so an
# edit of the first would do nothing. Environment= is meant to repeat.
repeated=$(sed -n 's/^\([A-Za-z]*\)=.*/\1/p' "$unit" | grep -vx Environment | sort | uniq -d)
[[ -z $repeated ]] || fail "the unit sets these more than once: $(tr '\n' ' ' <<<"$repeated")"
# The capabilities the unit keeps are the ones the README names, no more.
unit_caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr ' ' '\n' | grep . | sort -u | tr '\n' ' ')
readme_caps=$(awk '/^The service runs as root with/,/as its only capabilities/' "$readme" |
              grep -o 'CAP_[A-Z_]*' | sort -u | tr '\n' ' ')
[[ -n $unit_caps && $unit_caps == "$readme_caps" ]] ||
  fail "the unit keeps capabilities '$unit_caps', the README names '$readme_caps'"
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
grep -Eq '^WatchdogSec=[1-9]' "$unit" || fail "the unit sets no watchdog"
grep -qx 'StartLimitBurst=10' "$unit" || fail "the unit does not stop after ten failed starts"

# --- the unit's command line: every option in -option=${VAR} form, every variable with a
# default in the unit and a line in the settings file, and those defaults valid.
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a words <<<"$exec_line"
for w in "${words[@]:1}"; do
  [[ $w =~ ^-(controller|name|interface|subnet-router|subnets)=\$\{(WGNODE_[A-Z_]+)\}$ ]] || { fail "ExecStart argument '$w' is not -option=\${VAR}"; continue; }
  var=${BASH_REMATCH[2]}
  grep -q "^Environment=$var=" "$unit" || fail "$var has no default in the unit"
  grep -Eq "^#?$var=" "$WGNODE_SOURCE_DIR/packaging/wgnode.env" || fail "$var is not described in packaging/wgnode.env"
done
(( ${#words[@]} == 6 )) || fail "ExecStart should pass the five options, got: $exec_line"
grep -qx 'Environment=WGNODE_NAME=%H' "$unit" || fail "the node name does not default to the host name"
# The opt-in settings the agent reads itself: listed, unset by default, in both files.
settings_file="$WGNODE_SOURCE_DIR/packaging/wgnode.env"
for var in WGNODE_LISTEN_PORT WGNODE_ENDPOINT WGNODE_PRUNE_PEERS WGNODE_MASQUERADE; do
  grep -qx "Environment=$var=" "$unit" || fail "$var is not listed (empty) in the unit"
  grep -Eq "^#?$var=" "$settings_file" || fail "$var is not listed in packaging/wgnode.env"
done
for var in WGNODE_ENDPOINT WGNODE_PRUNE_PEERS WGNODE_MASQUERADE; do
  grep -Eq "^#$var=" "$settings_file" || fail "$var is not listed (commented out) in packaging/wgnode.env"
done
# The development controller tells every node's peers to reach it at its --wg-port: the
# packaged agent listens there, or no peer reaches a node that runs with the shipped file.
wg_port=$(sed -n 's/.*"--wg-port", type=int, default=\([0-9]*\),.*/\1/p' "$WGNODE_SOURCE_DIR/tools/controller/controller.py")
listen_port=$(sed -n 's/^WGNODE_LISTEN_PORT=//p' "$settings_file")
[[ -n $wg_port && $listen_port == "$wg_port" ]] ||
  fail "packaging/wgnode.env sets WGNODE_LISTEN_PORT=${listen_port:-(nothing)}, the development controller tells peers ${wg_port:-?}"
# What the README says the shipped file turns on is what it turns on: the uncommented
# settings beyond the five the unit passes as options.
file_on=$(grep -E '^WGNODE_[A-Z_]+=' "$settings_file" |
          grep -Ev '^WGNODE_(CONTROLLER|NAME|INTERFACE|SUBNET_ROUTER|SUBNETS)=' | sort | tr '\n' ' ')
readme_on=$(tr '\n' ' ' <"$readme" | sed -n 's/.*<!-- package-settings -->\(.*\)<!-- \/package-settings -->.*/\1/p' |
            grep -o '`WGNODE_[A-Z_]*=[^`]*`' | tr -d '`' | sort | tr '\n' ' ')
[[ -n $file_on && $file_on == "$readme_on" ]] ||
  fail "packaging/wgnode.env turns on '$file_on', the README (Configure) says '$readme_on'"
grep -Eq '^WGNODE_SUBNET_ROUTER=(true|false)$' "$WGNODE_SOURCE_DIR/packaging/wgnode.env" || fail "settings file gives -subnet-router no valid boolean"
grep -Eq '^Environment=WGNODE_SUBNET_ROUTER=(true|false)$' "$unit" || fail "unit gives -subnet-router no valid boolean default"

# --- the maintainer is the build's (WGNODE_PACKAGE_MAINTAINER), in the field and the changelog
maintainer=$(sed -n 's/^WGNODE_PACKAGE_MAINTAINER:STRING=//p' "$WGNODE_BUILD_DIR/CMakeCache.txt")
[[ $(field Maintainer) == "$maintainer" ]] || fail "Maintainer is '$(field Maintainer)', not the build's '$maintainer'"
changelog=$(gzip -dc "$root/usr/share/doc/wgnode/changelog.Debian.gz")
[[ $(head -n1 <<<"$changelog") == "wgnode ($(field Version)) "* ]] || fail "the changelog's first entry is not version $(field Version)"
grep -qF -- " -- $maintainer  " <<<"$changelog" || fail "the changelog's entry is not signed by '$maintainer'"

# --- install, upgrade to a rebuilt package, remove, purge. There is no running systemd here,
# so dpkg's sequence of maintainer-script calls is run by hand, in a private mount namespace
# whose /run/systemd/system says "systemd runs", with stand-ins for systemctl and the
# deb-systemd helpers that record each call; /etc/default and /var/lib there are private
# too, so the purge can only remove the namespace's files.
# The newer package is this one rebuilt under the next revision (dpkg-deb, not a second
# cpack run, which would cost CI half a minute for the same files).
dpkg-deb -R "$deb" "$work/rebuild"
version2="$(field Version | sed 's/-[0-9]*$//')-$((release + 1))"
sed -i "s/^Version: .*/Version: $version2/" "$work/rebuild/DEBIAN/control"
deb2="$work/wgnode_${version2}.deb"
dpkg-deb --root-owner-group -b "$work/rebuild" "$deb2" >/dev/null
dpkg --compare-versions "$version2" gt "$(field Version)" || fail "the rebuilt package's version $version2 is not newer"
dpkg-deb -e "$deb2" "$work/control2"
mkdir "$work/fake"
for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
  cat >"$work/fake/$tool" <<FAKE
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
case "\$*" in
  *debian-installed*) [ -e "$work/state-installed" ] ;;
  *was-enabled*) [ -e "$work/state-enabled" ] ;;
  *update-state*) touch "$work/state-installed" ;;
esac
FAKE
  chmod 755 "$work/fake/$tool"
done
lifecycle_out=$(WORK="$work" OLD="$work/control" NEW="$work/control2" V1="$(field Version)" V2="$version2" \
  PATH="$work/fake:$PATH" unshare --mount --propagation private bash -euo pipefail -c '
  for dir in /run/systemd /etc/default /var/lib; do mount -t tmpfs wgnode-package-test "$dir"; done
  mkdir /run/systemd/system
  step() { : >"$WORK/calls"; "$@"; echo "$*:$(tr "\n" ";" <"$WORK/calls")"; }
  # install: dpkg unpacks (the conffile among the files), then configures
  cp "$WORK/root/etc/default/wgnode" /etc/default/wgnode
  step sh "$OLD/postinst" configure ""
  # the operator enables it and it runs; systemd makes its state directory
  touch "$WORK/state-enabled"; mkdir -p /var/lib/wgnode; touch /var/lib/wgnode/key
  # upgrade: the old prerm and postrm, then the new postinst with the old version
  step sh "$OLD/prerm" upgrade "$V2"
  step sh "$OLD/postrm" upgrade "$V2"
  step sh "$NEW/postinst" configure "$V1"
  # remove: the conffile stays; purge: everything goes
  step sh "$NEW/prerm" remove
  step sh "$NEW/postrm" remove
  [ -e /etc/default/wgnode ] && echo "kept after remove: settings"
  touch /etc/default/wgnode.dpkg-old
  step sh "$NEW/postrm" purge
  echo "left after purge: $(find /etc/default /var/lib -mindepth 1 | tr "\n" " ")"
' 2>&1) || fail "the maintainer scripts failed:"$'\n'"$lifecycle_out"
echo "$lifecycle_out" | sed 's/^/lifecycle: /'
expect_step() {  # <step> <calls, ;-separated>
  grep -qxF -- "$1:$2" <<<"$lifecycle_out" || fail "$1: expected calls '$2'"
}
hs="deb-systemd-helper"
expect_step "sh $work/control/postinst configure " \
  "$hs debian-installed wgnode.service;$hs update-state wgnode.service;systemctl --system daemon-reload;"
expect_step "sh $work/control/prerm upgrade $version2" ""
expect_step "sh $work/control/postrm upgrade $version2" ""
expect_step "sh $work/control2/postinst configure $(field Version)" \
  "$hs debian-installed wgnode.service;$hs unmask wgnode.service;$hs --quiet was-enabled wgnode.service;$hs enable wgnode.service;$hs update-state wgnode.service;systemctl --system daemon-reload;deb-systemd-invoke try-restart wgnode.service;"
expect_step "sh $work/control2/prerm remove" "deb-systemd-invoke stop wgnode.service;"
expect_step "sh $work/control2/postrm remove" "systemctl --system daemon-reload;"
expect_step "sh $work/control2/postrm purge" "$hs purge wgnode.service;"
grep -qx "kept after remove: settings" <<<"$lifecycle_out" || fail "removal took the settings file"
grep -qx "left after purge: " <<<"$lifecycle_out" || fail "purge left files: $(grep '^left after purge' <<<"$lifecycle_out")"

# --- lintian: no error and no warning (its informational notes are printed, not failed)
if ! lint=$(lintian --fail-on error,warning --display-info "$deb" 2>&1); then
  fail "lintian:"$'\n'"$lint"
else
  grep -v '^running with root' <<<"$lint" | sed 's/^/lintian: /'
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
