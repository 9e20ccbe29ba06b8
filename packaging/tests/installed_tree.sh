#!/usr/bin/env bash
# Installs the build into a temporary folder (DESTDIR, prefix /usr) and runs
# the programs from there only: no build tree on PATH, no LD_LIBRARY_PATH,
# a home of its own.
#   installed_tree.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/tessiv-installed.XXXXXX")
emulator=
cleanup() {
  if [ -n "$emulator" ]; then
    kill "$emulator" 2>/dev/null || true
    wait "$emulator" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "installed_tree: $*" >&2; exit 1; }

DESTDIR=$root/dest cmake --install "$build" --prefix /usr >/dev/null
prefix=$root/dest/usr
mkdir -p "$root/home" "$root/work"
cd "$root/work"
# Only the installed programs and the system's.
run() { env -i "${environment[@]}" "$@"; }
# The same in place of the calling shell: started with &, its $! is the
# program itself, which the cleanup can end.
exec_run() { exec env -i "${environment[@]}" "$@"; }

# A loopback address of its own (another test may use any other).
address=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))

environment=(PATH="$prefix/bin:/usr/bin:/bin" HOME="$root/home" TESSIV_SEARCH="$address"
  QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software XDG_RUNTIME_DIR="$root/home")

version=$(run streamcask --version)
[ "$version" = "streamcask ${TESSIV_VERSION:-$version}" ] || fail "streamcask --version says '$version'"
run man -l "$prefix/share/man/man1/streamcask.1.gz" >/dev/null 2>&1 || fail "the man page of streamcask does not render"

exec_run tessiv-emulator --state "$root/instrument" --address "$address" --boot-delay-ms 300 >"$root/emulator.log" 2>&1 &
emulator=$!
info=
for _ in $(seq 1 100); do
  if info=$(run timeout 120 streamcask info 2>&1); then break; fi
  info=
  kill -0 "$emulator" 2>/dev/null || fail "tessiv-emulator ended: $(cat "$root/emulator.log")"
  sleep 0.2
done
[ -n "$info" ] || fail "streamcask info never answered"
grep -q "^Firmware *StreamCask" <<<"$info" || fail "streamcask info said: $info"
kill "$emulator"
wait "$emulator" 2>/dev/null || true
emulator=

# The loader lists the installed plug-in (it logs each plug-in file it finds).
loader_log=$(run timeout 20 ZelLoader 2>&1 || true)
grep -q "$prefix/lib/zelloader/plugins/StreamCask.zelplugin" <<<"$loader_log" ||
  fail "ZelLoader did not list the installed plug-in: $loader_log"

if [ -d "$prefix/lib/python3/dist-packages/tessiv" ]; then
  run env PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c \
    'import os, tessiv, tessiv._location as l; assert os.path.isfile(l.ZELAPP), l.ZELAPP' ||
    fail "the installed Python module does not import or find its archive"
fi
echo "installed_tree: the installed programs run"
