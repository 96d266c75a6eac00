#!/usr/bin/env bash
# The Python package's tests, with Debian's Python (another python3 first on
# PATH may lack numpy):
#   tests/python/run.sh          pip installs python/ offline into a scratch
#                                folder, then runs every test on the default
#                                build (build/lib, build/bin)
#   tests/python/run.sh --asan   the bad-input and thread tests on the asan
#                                build's module (build-asan/lib), with its ASan
#                                run-time preloaded into the interpreter; the
#                                test streams come from the default build's tools
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/../.."

python=/usr/bin/python3
mode=default
if [ "${1:-}" = --asan ]; then
  mode=asan
  shift
fi
# No bytecode beside the sources: python/kestrova/ ships as it is.
export PYTHONDONTWRITEBYTECODE=1
pytest=("$python" -m pytest -q -p no:cacheprovider)

if [ "$mode" = default ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # pip install python/ as a user does it, without the network: from a copy,
  # so that the build leaves nothing in the tree.
  cp -r python "$scratch/source"
  rm -rf "$scratch/source/build" "$scratch/source"/*.egg-info
  "$python" -m pip install --quiet --no-build-isolation --no-index --no-deps --disable-pip-version-check \
    --target "$scratch/site" "$scratch/source" 2>&1 | { grep -v "Running pip as the 'root' user" || true; }
  (cd "$scratch" && KESTROVA_LIBRARY_DIR="$OLDPWD/build/lib" PYTHONPATH="$scratch/site" "$python" -c '
import os, sys, kestrova
assert kestrova.__file__.startswith(os.path.join(sys.argv[1], "site")), kestrova.__file__
print("pip install python/: kestrova", kestrova.__version__, "loads", kestrova.load())
' "$scratch")
  KESTROVA_LIBRARY_DIR="$PWD/build/lib" KESTROVA_TOOLS_DIR="$PWD/build/bin" "${pytest[@]}" tests/python "$@"
else
  # The interpreter is not instrumented: ASan must be the first library
  # loaded, and Python's own allocations are not leak-checked.
  # PYTHONMALLOC=malloc: the packets' bytes come from malloc too, where ASan sees their ends.
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONMALLOC=malloc
  export KESTROVA_LIBRARY_DIR="$PWD/build-asan/lib" KESTROVA_TOOLS_DIR="$PWD/build/bin"
  PYTHONPATH="$PWD/python" "$python" -c '
import kestrova
path = kestrova.load()
with kestrova.Decoder(64, 64):
    pass
maps = open("/proc/self/maps").read()
assert "libasan" in maps and "build-asan/lib/libKestrova" in maps, path
print("asan run: kestrova loads", path)
'
  "${pytest[@]}" tests/python/test_bad_input.py tests/python/test_threads.py "$@"
fi
