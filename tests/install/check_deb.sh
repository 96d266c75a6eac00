#!/usr/bin/env bash
# Checks the Debian packages of a build tree (after `cpack --preset
# default`): lintian on every .deb and .ddeb (no error, no warning), then
# installs the packages as a user would, uses them, removes them and checks
# that nothing of them is left:
#
#   tests/install/check_deb.sh BUILD_DIR [--isolated|--real|--scratch] [OTHER_BUILD_DIR]
#
#   --isolated (the default as root): `apt-get install ./*.deb` for real,
#       but in a private mount namespace whose /usr, /etc and /var are
#       overlays that vanish with it: this machine and its other users never
#       see the packages (a shared build machine stays as it was);
#   --real: the same on the machine itself (a disposable CI machine);
#   --scratch (the default otherwise): no install; the packages unpacked with
#       dpkg-deb -x into a scratch root and used from there.
#
# The packages: libkestrova1 (run time), libkestrova-dev, kestrova-tools and,
# when the tree has the Python package, python3-kestrova. The installed
# `kestrova-decode --version`, and the README's client built against the
# -dev package with `pkg-config --cflags --libs kestrova` and with
# find_package(Kestrova), must run. OTHER_BUILD_DIR (a build of another
# architecture, e.g. build-arm64) adds its run-time package, installed beside
# this one (Multi-Arch: same); its lintian is run too. After `apt-get remove`
# no file of any package may be left, and after `apt-get purge` dpkg must not
# know them any more.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [--isolated|--real|--scratch] [OTHER_BUILD_DIR]}" && pwd)
mode=${2:-}
if [ -z "$mode" ]; then
  if [ "$(id -u)" -eq 0 ]; then mode=--isolated; else mode=--scratch; fi
fi
other=${3:-}
[ -z "$other" ] || other=$(cd "$other" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
# The packages by name (a build folder may still hold packages of an older
# layout, which are not this build's).
packages_of() { # DIR: the .deb and .ddeb files of our packages in DIR/packages
  local name f
  local -a names=(libkestrova1 libkestrova-dev kestrova-tools)
  [ -d "$here/python/kestrova" ] && names+=(python3-kestrova)
  for name in "${names[@]}"; do
    for f in "$1/packages/${name}_"*.deb "$1/packages/${name}-dbgsym_"*.ddeb; do
      [ -e "$f" ] && echo "$f"
    done
  done
}
mapfile -t all_files < <(packages_of "$build")
debs=()
ddebs=()
for f in "${all_files[@]}"; do
  case "$f" in *.ddeb) ddebs+=("$f") ;; *) debs+=("$f") ;; esac
done
other_debs=()
other_all=()
if [ -n "$other" ]; then
  mapfile -t other_all < <(packages_of "$other")
  for f in "${other_all[@]}"; do
    case "$f" in */libkestrova1_*.deb) other_debs+=("$f") ;; esac
  done
fi
[ ${#debs[@]} -ge 3 ] || { echo "expected the Debian packages in $build/packages: run cpack first" >&2; exit 1; }
[ -z "$other" ] || [ ${#other_debs[@]} -eq 1 ] ||
  { echo "expected one libkestrova1_*.deb in $other/packages" >&2; exit 1; }
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
work=$build/tests/install/deb-check

if [ "$mode" != --in-namespace ]; then
  rm -rf "$work"
  mkdir -p "$work"
  # lintian: no error and no warning on any package (an override would lie
  # in the tree with its reason).
  command -v lintian >/dev/null || { echo "lintian is not installed (test.sh installs it)" >&2; exit 1; }
  if ! lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" "${ddebs[@]}" "${other_all[@]}" \
    >"$work/lintian.log" 2>&1 || grep -qE '^[EW]: ' "$work/lintian.log"; then
    cat "$work/lintian.log" >&2
    echo "FAILED: lintian" >&2
    exit 1
  fi
  echo "check_deb: lintian: no error and no warning on $((${#debs[@]} + ${#ddebs[@]} + ${#other_all[@]})) packages"

  # The README's C example, as it stands there, and a CMake project for it.
  awk '/^```c$/ {on = 1; next} /^```$/ && on {exit} on' "$here/README.md" >"$work/client.c"
  [ -s "$work/client.c" ] || { echo "README.md has no C example" >&2; exit 1; }
  cat >"$work/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(client C)
find_package(Kestrova 1 REQUIRED)
add_executable(client client.c)
target_link_libraries(client PRIVATE Kestrova::Kestrova)
END
  # The packages' files (not their folders: /usr/lib and the like are shared).
  for deb in "${debs[@]}" "${other_debs[@]}"; do
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|'
  done | sort -u >"$work/files"
fi

case "$mode" in
  --scratch)
    root=$work/root
    for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
    libdir=$(dirname "$(find "$root/usr/lib" -name libKestrova.so.1 | head -n 1)")
    LD_LIBRARY_PATH=$libdir "$root/usr/bin/kestrova-decode" --version
    flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs kestrova)
    # shellcheck disable=SC2086
    LD_LIBRARY_PATH=$libdir cc -std=c11 -Wall -Wextra -Werror "$work/client.c" $flags -o "$work/client"
    LD_LIBRARY_PATH=$libdir "$work/client"
    echo "check_deb: the packages unpacked in a scratch root: the tool and a pkg-config client run"
    exit 0
    ;;
  --isolated)
    [ "$(id -u)" -eq 0 ] || { echo "--isolated needs root (a mount namespace)" >&2; exit 1; }
    # (The overlays' upper folders in the temporary folder: an overlay's
    # upper folder cannot lie on an overlay, as a container's tree may.)
    overlay=$(mktemp -d)
    for dir in usr etc var; do mkdir -p "$overlay/$dir/upper" "$overlay/$dir/work"; done
    rc=0
    unshare --mount --propagation private env KESTROVA_DEB_OVERLAY="$overlay" "$0" "$build" --in-namespace $other ||
      rc=$?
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
for name in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
    echo "$name is installed already: remove it first" >&2
    exit 1
  fi
done
arch=""
if [ -n "$other" ]; then
  arch=$(dpkg-deb -f "${other_debs[0]}" Architecture)
  { dpkg --print-architecture; dpkg --print-foreign-architectures; } | grep -qx "$arch" ||
    { echo "dpkg does not know the $arch architecture (the arm64 build adds it)" >&2; exit 1; }
fi
# (The other architecture's dependencies, its C and C++ runtimes and FFmpeg,
# are installed already by the build that made its package.)
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${debs[@]}" "${other_debs[@]}" \
  >"$work/apt-install.log" 2>&1 || { tail -n 20 "$work/apt-install.log" >&2; exit 1; }
echo "check_deb: apt-get install $(for d in "${debs[@]}" "${other_debs[@]}"; do basename "$d"; done | tr "\n" " ")"
if [ -n "$other" ]; then
  for a in "$(dpkg --print-architecture)" "$arch"; do
    dpkg-query -W -f='${Status}\n' "libkestrova1:$a" | grep -q 'install ok installed' ||
      fail "libkestrova1:$a is not installed"
    [ -e "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH -a"$a" 2>/dev/null)/libKestrova.so.1" ] ||
      fail "no libKestrova.so.1 for $a"
  done
  echo "check_deb: libkestrova1 for $(dpkg --print-architecture) and $arch installed side by side"
fi

# As a user's shell would: the programs from PATH, no LD_LIBRARY_PATH; the
# client built against the -dev package.
(cd "$work" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH bash -c '
  set -e
  command -v kestrova-decode
  kestrova-decode --version
  cc -std=c11 -Wall -Wextra -Werror client.c $(pkg-config --cflags --libs kestrova) -o client
  ./client
  { cmake -S . -B cmake-build && cmake --build cmake-build; } >cmake.log 2>&1 || { cat cmake.log; exit 1; }
  ./cmake-build/client
  echo "check_deb: the installed kestrova-decode and the README client (pkg-config, find_package) run"
') || fail "the installed packages do not work"
if [ -d /usr/lib/python3/dist-packages/kestrova ]; then
  if (cd / && env -u LD_LIBRARY_PATH -u PYTHONPATH /usr/bin/python3 -c 'import kestrova') >"$work/python.log" 2>&1; then
    echo "check_deb: the installed python3-kestrova imports"
  else
    fail "import kestrova: $(cat "$work/python.log")"
  fi
fi

all=("${names[@]}")
[ -z "$other" ] || all+=("libkestrova1:$arch")
DEBIAN_FRONTEND=noninteractive apt-get remove -y "${all[@]}" >"$work/apt-remove.log" 2>&1 ||
  { tail -n 20 "$work/apt-remove.log" >&2; exit 1; }
left=$(while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <"$work/files")
[ -z "$left" ] || fail "left behind after apt-get remove:"$'\n'"$left"
shopt -s nullglob
for dir in /usr/include/kestrova /usr/lib/*/cmake/Kestrova /usr/lib/*/kestrova /usr/share/doc/libkestrova* \
  /usr/share/doc/kestrova-tools /usr/lib/python3/dist-packages/kestrova; do
  [ ! -e "$dir" ] || fail "left behind after apt-get remove: $dir"
done
shopt -u nullglob
# No package has configuration files or maintainer scripts (ldconfig runs by
# trigger): apt-get remove leaves at most a record that purge forgets.
for name in "${all[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  case "$status" in
    "" | *not-installed* | "deinstall ok config-files") ;;
    *) fail "$name after apt-get remove: $status" ;;
  esac
done
[ "$failures" -eq 0 ] || exit 1
echo "check_deb: apt-get remove left no file behind"
known=()
for name in "${all[@]}"; do
  if dpkg-query -W "$name" >/dev/null 2>&1; then known+=("$name"); fi
done
if [ ${#known[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get purge -y "${known[@]}" >>"$work/apt-remove.log" 2>&1
fi
for name in "${all[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  case "$status" in
    "" | *not-installed*) ;;
    *) fail "$name after apt-get purge: $status" ;;
  esac
done
[ "$failures" -eq 0 ]
echo "check_deb: after apt-get purge dpkg knows none of them"
