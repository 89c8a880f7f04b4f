#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a throwaway root and
# checks what an operator gets: the files, the control fields, the conffile, an unenabled
# unit that systemd accepts, a unit whose defaults make a valid command line, and a package
# that lintian passes without an error or a warning.
set -euo pipefail

: "${WGNODE_BUILD_DIR:?}" "${WGNODE_SOURCE_DIR:?}"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps systemd-analyze readelf lintian; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (run scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# -B keeps cpack's staging area and the .deb out of the build tree.
if ! (cd "$WGNODE_BUILD_DIR" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB failed" >&2
  exit 1
fi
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
for f in usr/lib/systemd/system/wgnode.service usr/share/doc/wgnode/README.md \
         usr/share/doc/wgnode/LICENSE usr/share/doc/wgnode/examples/wgnode.env etc/default/wgnode \
         usr/share/doc/wgnode/copyright usr/share/doc/wgnode/changelog.Debian.gz usr/share/man/man8/wgnode.8.gz; do
  [[ -f $root/$f ]] || fail "$f missing from the package"
done
cmp -s "$root/etc/default/wgnode" "$WGNODE_SOURCE_DIR/packaging/wgnode.env" || fail "etc/default/wgnode differs from packaging/wgnode.env"
cmp -s "$root/usr/share/doc/wgnode/examples/wgnode.env" "$WGNODE_SOURCE_DIR/packaging/wgnode.env" || fail "example settings differ from packaging/wgnode.env"
grep -q '^ExecStart=/usr/sbin/wgnode ' "$unit" || fail "the packaged unit does not start /usr/sbin/wgnode"

# --- control area: the settings survive upgrades, nothing enables or starts the service
grep -qx '/etc/default/wgnode' "$work/control/conffiles" 2>/dev/null || fail "/etc/default/wgnode is not a conffile"
for script in preinst postinst prerm postrm; do
  [[ ! -e $work/control/$script ]] || fail "unexpected maintainer script $script"
done
[[ -z $(find "$root" -path '*/etc/systemd/*' -print -quit) ]] || fail "the package enables the unit (files under etc/systemd)"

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
for var in WGNODE_LISTEN_PORT WGNODE_ENDPOINT WGNODE_PRUNE_PEERS WGNODE_MASQUERADE; do
  grep -qx "Environment=$var=" "$unit" || fail "$var is not listed (empty) in the unit"
  grep -Eq "^#$var=" "$WGNODE_SOURCE_DIR/packaging/wgnode.env" || fail "$var is not listed (commented out) in packaging/wgnode.env"
done
grep -Eq '^WGNODE_SUBNET_ROUTER=(true|false)$' "$WGNODE_SOURCE_DIR/packaging/wgnode.env" || fail "settings file gives -subnet-router no valid boolean"
grep -Eq '^Environment=WGNODE_SUBNET_ROUTER=(true|false)$' "$unit" || fail "unit gives -subnet-router no valid boolean default"

# --- the maintainer is the build's (WGNODE_PACKAGE_MAINTAINER), in the field and the changelog
maintainer=$(sed -n 's/^WGNODE_PACKAGE_MAINTAINER:STRING=//p' "$WGNODE_BUILD_DIR/CMakeCache.txt")
[[ $(field Maintainer) == "$maintainer" ]] || fail "Maintainer is '$(field Maintainer)', not the build's '$maintainer'"
changelog=$(gzip -dc "$root/usr/share/doc/wgnode/changelog.Debian.gz")
[[ $(head -n1 <<<"$changelog") == "wgnode ($(field Version)) "* ]] || fail "the changelog's first entry is not version $(field Version)"
grep -qF -- " -- $maintainer  " <<<"$changelog" || fail "the changelog's entry is not signed by '$maintainer'"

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
