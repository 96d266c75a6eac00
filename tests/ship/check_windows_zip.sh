#!/usr/bin/env bash
# Checks the Windows packages of a build tree as a client gets them, after
# `cpack --preset <windows preset>`:
#
#   tests/ship/check_windows_zip.sh BUILD_DIR [win32|win64]
#
#  1. BUILD_DIR/packages/Kestrova-<version>-<suffix>.zip and its -debug.zip:
#     exactly the files that ship; the DLLs stripped, each of ours with a
#     debug link that names its file in the debug ZIP (checksum included);
#  2. clients built against the unpacked ZIP alone: an MSVC-ABI one
#     (clang-cl and lld-link, no C runtime and no compiler-made calls into
#     one (-fno-builtin), Kestrova.lib) with /Gd and, on
#     32-bit x86, /Gz; a MinGW one against libKestrova.dll.a, with -mrtd on
#     32-bit x86; each runs from the ZIP's bin/ under Wine (300,000 Decode
#     calls);
#  3. the ZIP's Kestrova.dll loaded from a folder that is neither the
#     program's nor on PATH, and its DLLs' version resources
#     (BUILD_DIR/tests/ship/bin: load_from_folder.exe, version_resource_test.exe);
#  4. the ZIP's CMake package: its example client configured against the
#     unpacked ZIP with the MinGW toolchain, built and run; its pkg-config
#     file used by a MinGW build;
#  5. its README: what a reader needs (linking with both toolchains, the
#     search-order risk and its mitigation, the DLLs to ship, why no PDB);
#  6. the ZIP's DLLs copied into folders named outside the ANSI code page
#     (Cyrillic, CJK) and loaded there (unicode_folder.exe);
#  7. FFmpeg's source package in the -ffmpeg-source.zip beside it.
#
# Runs under the caller's WINEPREFIX (default BUILD_DIR/wine). Needs clang-14,
# lld-14 and llvm-14 (clang-cl, lld-link, llvm-dlltool), the target's mingw-w64
# gcc and binutils, wine, gzip.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [win32|win64]}" && pwd)
suffix=${2:-win32}
case "$suffix" in
  win32) msvc_target=i686-pc-windows-msvc machine=i386 mingw=i686-w64-mingw32 conventions=(Gd Gz) mingw_flags=(-mrtd) ;;
  win64) msvc_target=x86_64-pc-windows-msvc machine=i386:x86-64 mingw=x86_64-w64-mingw32 conventions=(Gd) mingw_flags=() ;;
  *) echo "unknown target $suffix" >&2; exit 2 ;;
esac
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=} DISPLAY=
here=$(cd "$(dirname "$0")" && pwd)
# One wine server for the whole check, its services started apart from the
# programs whose output is read (./test.sh --windows has one running).
if wineserver -p </dev/null >/dev/null 2>&1; then
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
fi
wineboot </dev/null >/dev/null 2>&1
work=$build/tests/ship/zip-check
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
say() { echo "check_windows_zip: $*"; }

shopt -s nullglob
zips=("$build"/packages/Kestrova-*-"$suffix".zip)
debug_zips=("$build"/packages/Kestrova-*-"$suffix"-debug.zip)
source_zips=("$build"/packages/Kestrova-*-"$suffix"-ffmpeg-source.zip)
shopt -u nullglob
[ ${#zips[@]} -eq 1 ] && [ ${#debug_zips[@]} -eq 1 ] || {
  echo "expected one Kestrova-*-$suffix.zip and one -debug.zip in $build/packages: run cpack first" >&2
  exit 1
}
rm -rf "$work"
mkdir -p "$work/zip" "$work/debug" "$work/elsewhere" "$work/objects"
(cd "$work/zip" && cmake -E tar xf "${zips[0]}")
(cd "$work/debug" && cmake -E tar xf "${debug_zips[0]}")
zip=$work/zip
say "$(basename "${zips[0]}") and $(basename "${debug_zips[0]}") unpacked in $work"

# ---- 1. the files ----
ours=(Kestrova.dll brantel.dll Lumacorde.dll Tonivale.dll)
expected=$(
  {
    for f in "${ours[@]}"; do echo "bin/$f"; done
    (cd "$zip" && ls bin/avcodec-*.dll bin/avutil-*.dll bin/swscale-*.dll)
    echo README.md
    echo include/kestrova/kestrova.h
    printf 'lib/%s\n' Kestrova.def Kestrova.lib libKestrova.dll.a cmake/Kestrova/KestrovaConfig.cmake \
      cmake/Kestrova/KestrovaConfigVersion.cmake pkgconfig/kestrova.pc
    printf 'share/doc/kestrova/%s\n' FFMPEG-BUILD.txt FFMPEG-COPYING.LGPLv2.1 FFMPEG-SOURCE.txt LICENSE \
      MINGW-W64-NOTICES.txt companions.md examples/windows-client/client.c examples/windows-client/CMakeLists.txt
    if [ -d "$here/../../python/kestrova" ]; then
      (cd "$here/../.." && find python/kestrova -type f ! -name '*.pyc' ! -path '*__pycache__*')
    fi
  } | sort
)
actual=$(cd "$zip" && find . -type f | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "the ZIP holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
for f in "$zip"/bin/*.dll; do
  if "$mingw-objdump" -h "$f" | grep -q ' \.debug_'; then fail "$(basename "$f") is not stripped"; fi
done
for f in "${ours[@]}"; do
  debug=$work/debug/bin/$f.debug
  [ -f "$debug" ] || { fail "no $f.debug in the debug ZIP"; continue; }
  "$mingw-objdump" -h "$debug" | grep -q ' \.debug_info' || fail "$f.debug holds no debug information"
  "$mingw-objcopy" --dump-section .gnu_debuglink="$work/link" "$zip/bin/$f" "$work/objects/scratch" 2>/dev/null ||
    { fail "$f has no debug link"; continue; }
  # The link: the file name, NUL-padded to 4 bytes, then the file's CRC-32
  # (gzip's trailer carries the same checksum). The section may come out
  # padded to the file alignment.
  name=$(tr '\0' '\n' <"$work/link" | head -n 1)
  crc=$(od -An -tx4 -j $(((${#name} + 4) / 4 * 4)) -N 4 "$work/link" | tr -d ' ')
  want=$(gzip -c "$debug" | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' ')
  [ "$name" = "$f.debug" ] || fail "$f links to '$name', not $f.debug"
  [ "$crc" = "$want" ] || fail "$f's debug link checksum $crc is not $want, that of $f.debug"
done
say "layout, stripping and debug links checked"

# ---- 2. clients built against the ZIP alone ----
run_in_bin() { # program: copied into the ZIP's bin/ and run there
  local exe=$1
  cp "$exe" "$zip/bin/"
  local out name
  name=$(basename "$exe" .exe)
  # (FFmpeg logs a line for every packet that completes no picture: standard
  # error goes to a file.)
  if out=$(cd "$zip/bin" && wine "./$name.exe" 2>"$work/$name.stderr" | tr -d '\r'); [ "${out:-}" != "" ] &&
    [[ "$out" == *"all calls as expected"* ]]; then
    say "$name: $out"
  else
    fail "$name from the ZIP's bin/: $out $(tail -n 5 "$work/$name.stderr")"
  fi
  rm -f "$zip/bin/$(basename "$exe")"
}

# (64-bit Windows decorates no names: the .def's stdcall sizes go.)
if [ "$suffix" = win32 ]; then
  cp "$here/kernel32.def" "$work/objects/kernel32.def"
else
  sed -E 's/@[0-9]+$//' "$here/kernel32.def" >"$work/objects/kernel32.def"
fi
llvm-dlltool-14 -m "$machine" -k -d "$work/objects/kernel32.def" -l "$work/objects/kernel32.lib"
for convention in "${conventions[@]}"; do
  obj=$work/objects/abi_client_$convention.obj
  exe=$work/objects/abi_client_msvc_$convention.exe
  clang-cl-14 --target="$msvc_target" /c "/$convention" /O2 /GS- /Zl /W4 -Werror /clang:-fno-builtin -DABI_CLIENT_NO_CRT \
    "-I$zip/include" "/Fo$obj" -- "$here/abi_client.c"
  lld-link-14 /nologo /entry:AbiClientMain /subsystem:console /nodefaultlib "/out:$exe" "$obj" \
    "$zip/lib/Kestrova.lib" "$work/objects/kernel32.lib"
  run_in_bin "$exe"
done
exe=$work/objects/abi_client_mingw${mingw_flags[*]:+_}${mingw_flags[*]#-}.exe
"$mingw-gcc" "${mingw_flags[@]}" -std=c11 -O2 -Wall -Wextra -Werror "-I$zip/include" "$here/abi_client.c" \
  "$zip/lib/libKestrova.dll.a" -o "$exe"
run_in_bin "$exe"

# ---- 3. loading from another folder; the version resources ----
programs=$build/tests/ship/bin
cp "$programs/load_from_folder.exe" "$work/elsewhere/"
bin_windows=$(echo "Z:$zip/bin" | tr / '\\')
for order in standard restricted; do
  if out=$(cd "$work/elsewhere" && wine ./load_from_folder.exe "$bin_windows" "$order" 2>"$work/load.stderr"); then
    say "load_from_folder ($order search order): ${out//$'\r'/}"
  else
    fail "load_from_folder ($order): ${out//$'\r'/}"
  fi
done
dlls=()
for f in "${ours[@]}"; do dlls+=("Z:$zip/bin/$f"); done
if out=$(wine "$programs/version_resource_test.exe" "${dlls[@]}" 2>&1 | tr -d '\r'); [[ "$out" != *expected* ]] &&
  [[ "$out" == *"as kestrova.h"* ]]; then
  say "version resources as kestrova.h"
else
  fail "version resources: $out"
fi

# ---- 4. the CMake package and the pkg-config file ----
# (The cross toolchain confines find_package to its own root, so the package
# is named by its folder, as the README says for such toolchains.)
toolchain=$here/../../cmake/toolchains/mingw-w64-$([ "$suffix" = win32 ] && echo i686 || echo x86_64).cmake
example=$work/example
if cmake -S "$zip/share/doc/kestrova/examples/windows-client" -B "$example" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKestrova_DIR="$zip/lib/cmake/Kestrova" -DCMAKE_BUILD_TYPE=Release >"$work/example.log" 2>&1 &&
  cmake --build "$example" >>"$work/example.log" 2>&1; then
  if out=$(cd "$example" && wine ./client.exe 2>"$work/example.stderr" | tr -d '\r') &&
    [[ "$out" == *"Initial: 0"* ]] && [[ "$out" == *"Closed"* ]]; then
    say "the example client, built with find_package(Kestrova) against the ZIP, runs"
  else
    fail "the example client built against the ZIP's CMake package: $out"
  fi
else
  fail "the example client does not build against the ZIP's CMake package: $(tail -n 20 "$work/example.log")"
fi
# shellcheck disable=SC2086
if flags=$(PKG_CONFIG_LIBDIR=$zip/lib/pkgconfig PKG_CONFIG_PATH='' pkg-config --cflags --libs kestrova) &&
  "$mingw-gcc" "${mingw_flags[@]}" -std=c11 -O2 -Wall -Wextra -Werror "$here/abi_client.c" $flags \
    -o "$work/objects/pc_client.exe"; then
  say "a MinGW client builds with the ZIP's pkg-config file ($flags)"
else
  fail "the ZIP's pkg-config file: $flags"
fi

# ---- 5. the README ----
readme=$zip/README.md
for want in "Kestrova.lib" "libKestrova.dll.a" "find_package(Kestrova" "SetDefaultDllDirectories" "PATH" \
  "What a program ships" "PDB" "Control Flow Guard" "-ffmpeg-source.zip"; do
  grep -qF -- "$want" "$readme" || fail "the ZIP's README.md does not say $want"
done
if grep -qE 'docs/|scripts/|tests/|build-windows' "$readme"; then
  fail "the ZIP's README.md points into the source tree: $(grep -nE 'docs/|scripts/|tests/|build-windows' "$readme")"
fi
say "README.md for the ZIP's reader"

# ---- 6. folders named outside the ANSI code page ----
for script in cyrillic cjk; do
  if out=$(LC_ALL=C.UTF-8 wine "$programs/unicode_folder.exe" "$bin_windows" "$(echo "Z:$work/unicode" | tr / '\\')" \
    "$script" 2>"$work/unicode.stderr" | tr -d '\r') && [[ "$out" == *"as expected"* ]]; then
    say "unicode_folder: $out"
  else
    fail "the ZIP's DLLs in a $script folder: $out"
  fi
done

# ---- 7. FFmpeg's source beside the ZIP ----
if [ ${#source_zips[@]} -eq 1 ]; then
  listing=$(cd "$work" && cmake -E tar tf "${source_zips[0]}")
  if [[ "$listing" == *".dsc"* ]] && [[ "$listing" == *".orig.tar.xz"* ]]; then
    say "$(basename "${source_zips[0]}"): $(echo "$listing" | tr '\n' ' ')"
  else
    fail "$(basename "${source_zips[0]}") holds: $listing"
  fi
else
  fail "no Kestrova-*-$suffix-ffmpeg-source.zip beside the ZIP"
fi

if [ "$failures" -ne 0 ]; then
  echo "check_windows_zip: $failures check(s) failed" >&2
  exit 1
fi
say "all checks passed"
