#!/usr/bin/env bash
# Installs the Debian package of a build tree (after `cpack --preset
# default`) as a user would, uses it, removes it and checks that nothing of
# it is left:
#
#   tests/install/check_deb.sh BUILD_DIR [--isolated|--real|--scratch]
#
#   --isolated (the default as root): `apt-get install ./kestrova_*.deb` for
#       real, but in a private mount namespace whose /usr, /etc and /var are
#       overlays that vanish with it: this machine and its other users never
#       see the package (a shared build machine stays as it was);
#   --real: the same on the machine itself (a disposable CI machine);
#   --scratch (the default otherwise): no install; the package unpacked with
#       dpkg-deb -x into a scratch root and used from there.
#
# Then the installed `kestrova-decode --version` and the README's client,
# built with `pkg-config --cflags --libs kestrova`, must run; after
# `apt-get remove` no file of the package may be left, and after `apt-get
# purge` dpkg must not know it any more.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [--isolated|--real|--scratch]}" && pwd)
mode=${2:-}
if [ -z "$mode" ]; then
  if [ "$(id -u)" -eq 0 ]; then mode=--isolated; else mode=--scratch; fi
fi
here=$(cd "$(dirname "$0")/../.." && pwd)
shopt -s nullglob
debs=("$build"/packages/kestrova_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || { echo "expected one kestrova_*.deb in $build/packages: run cpack first" >&2; exit 1; }
deb=${debs[0]}
work=$build/tests/install/deb-check
rm -rf "$work"
mkdir -p "$work"
# The README's C example, as it stands there.
awk '/^```c$/ {on = 1; next} /^```$/ && on {exit} on' "$here/README.md" >"$work/client.c"
[ -s "$work/client.c" ] || { echo "README.md has no C example" >&2; exit 1; }
# The package's files (not its folders: /usr/lib and the like are shared).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' >"$work/files"

case "$mode" in
  --scratch)
    root=$work/root
    dpkg-deb -x "$deb" "$root"
    "$root/usr/bin/kestrova-decode" --version
    flags=$(PKG_CONFIG_PATH=$root/usr/lib/pkgconfig pkg-config --cflags --libs kestrova)
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror "$work/client.c" $flags -o "$work/client"
    env -u LD_LIBRARY_PATH "$work/client"
    echo "check_deb: $(basename "$deb") unpacked in a scratch root: the tool and a pkg-config client run"
    exit 0
    ;;
  --isolated)
    [ "$(id -u)" -eq 0 ] || { echo "--isolated needs root (a mount namespace)" >&2; exit 1; }
    # (The overlays' upper folders in the temporary folder: an overlay's
    # upper folder cannot lie on an overlay, as a container's tree may.)
    overlay=$(mktemp -d)
    for dir in usr etc var; do mkdir -p "$overlay/$dir/upper" "$overlay/$dir/work"; done
    rc=0
    unshare --mount --propagation private env KESTROVA_DEB_OVERLAY="$overlay" "$0" "$build" --in-namespace || rc=$?
    rm -rf "$overlay"
    exit "$rc"
    ;;
  --in-namespace)
    for dir in usr etc var; do
      mount -t overlay overlay \
        -o "lowerdir=/$dir,upperdir=$KESTROVA_DEB_OVERLAY/$dir/upper,workdir=$KESTROVA_DEB_OVERLAY/$dir/work" "/$dir"
    done
    echo "check_deb: in a private mount namespace, /usr, /etc and /var on overlays"
    ;;
  --real) ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
if dpkg-query -W -f='${Status}' kestrova 2>/dev/null | grep -q 'install ok installed'; then
  echo "kestrova is installed already: remove it first" >&2
  exit 1
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >"$work/apt-install.log" 2>&1 ||
  { tail -n 20 "$work/apt-install.log" >&2; exit 1; }
echo "check_deb: apt-get install $(basename "$deb")"

# As a user's shell would: the programs from PATH, no LD_LIBRARY_PATH.
(cd "$work" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH bash -c '
  set -e
  command -v kestrova-decode
  kestrova-decode --version
  cc -std=c11 -Wall -Wextra -Werror client.c $(pkg-config --cflags --libs kestrova) -o client
  ./client
  echo "check_deb: the installed kestrova-decode and the README client (pkg-config) run"
') || fail "the installed package does not work"

DEBIAN_FRONTEND=noninteractive apt-get remove -y kestrova >"$work/apt-remove.log" 2>&1 ||
  { tail -n 20 "$work/apt-remove.log" >&2; exit 1; }
left=$(while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <"$work/files")
[ -z "$left" ] || fail "left behind after apt-get remove:"$'\n'"$left"
for dir in /usr/include/kestrova /usr/lib/cmake/Kestrova /usr/share/doc/kestrova; do
  [ ! -e "$dir" ] || fail "left behind after apt-get remove: $dir"
done
# The package has no configuration files; dpkg keeps its record until a
# purge only because of the ldconfig call in its postrm.
status=$(dpkg-query -W -f='${Status}' kestrova 2>/dev/null || true)
case "$status" in
  "" | *not-installed* | "deinstall ok config-files") ;;
  *) fail "kestrova after apt-get remove: $status" ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "check_deb: apt-get remove kestrova left no file behind"
DEBIAN_FRONTEND=noninteractive apt-get purge -y kestrova >>"$work/apt-remove.log" 2>&1
status=$(dpkg-query -W -f='${Status}' kestrova 2>/dev/null || true)
case "$status" in
  "" | *not-installed*) echo "check_deb: after apt-get purge dpkg knows no kestrova" ;;
  *) fail "kestrova after apt-get purge: $status" ;;
esac
[ "$failures" -eq 0 ]
