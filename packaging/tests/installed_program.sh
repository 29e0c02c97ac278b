#!/usr/bin/env bash
# Starts the program of an installed tree ($1: a prefix install or an unpacked package's usr/)
# through its bin/ link, offscreen, with a home and XDG folders of its own, and checks that it
# runs wholly from that tree: the program, the UI and the engine library it maps come from
# <prefix>/lib/quillmar, the browser manifests it writes name the host there, and that host
# reaches the running program and, when none runs, starts the one beside it.
set -euo pipefail
prefix=$(realpath "$1")
tree=$prefix/lib/quillmar

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

home=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# A chromium profile folder, so that the manifest goes into a browser's folder too.
mkdir -p "$home/run" "$home/config/chromium" "$home/elsewhere"
chmod 700 "$home/run"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
export XDG_RUNTIME_DIR=$home/run XDG_DOWNLOAD_DIR=$home/dl QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY
# Not the tree: what the program loads must be found beside it, not in the current folder.
cd "$home/elsewhere"

[ -x "$prefix/bin/quillmar" ] || fail "$prefix/bin/quillmar is not an executable link"
# The logo the UI shows and the icon font it draws with.
file "$tree/data/assets/icon.png" | grep -qF 'PNG image data, 256 x 256' ||
  fail "$tree/data/assets/icon.png is not the 256 px logo: $(file "$tree/data/assets/icon.png")"
file "$tree/data/assets/MaterialIcons-Regular.ttf" | grep -qF 'TrueType' ||
  fail "$tree/data/assets/MaterialIcons-Regular.ttf is not a font"
"$prefix/bin/quillmar" --tray &
pid=$!

manifest=$home/data/tolvex/Quillmar/native-messaging/tolvex.quillmar.json
browser_manifest=$home/config/chromium/NativeMessagingHosts/tolvex.quillmar.json
for _ in $(seq 600); do
  [ -s "$browser_manifest" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended during start-up"
  sleep 0.1
done
[ -s "$browser_manifest" ] || fail "no browser manifest after 60 s"

[ "$(readlink "/proc/$pid/exe")" = "$tree/quillmar" ] ||
  fail "the running program is $(readlink "/proc/$pid/exe"), not $tree/quillmar"
for library in "$tree/data/app.so" "$tree/libquillmar_bridge.so"; do
  grep -qF " $library" "/proc/$pid/maps" || fail "$library is not mapped by the program"
done
if grep -E '\.so' "/proc/$pid/maps" | grep -F -e /app.so -e /libquillmar_bridge.so |
  grep -vqF " $tree/"; then
  fail "the program maps a copy of its libraries from outside $tree"
fi

for file in "$manifest" "$browser_manifest"; do
  grep -qxF "  \"path\": \"$tree/quillmar-host\"," "$file" ||
    fail "$file does not name $tree/quillmar-host: $(cat "$file")"
done

# The installed host, as a browser starts it: one framed ping, one framed reply.
reply=$(printf '\x0f\x00\x00\x00{"type":"ping"}' | "$tree/quillmar-host" | tail -c +5)
case $reply in
  *'"ok":true'*) ;;
  *) fail "the installed host's ping got: $reply" ;;
esac

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "the program ended with $status after the quit request"

# With no program running, a browser's "show" makes the installed host start the program from
# its own folder: found through /proc as the process of that file with this test's home.
reply=$(printf '\x0f\x00\x00\x00{"type":"show"}' | "$tree/quillmar-host" | tail -c +5)
case $reply in
  *'"ok":true'*) ;;
  *) fail "the installed host's show got: $reply" ;;
esac
started=
for process in /proc/[0-9]*; do
  if [ "$(readlink "$process/exe" 2>/dev/null)" = "$tree/quillmar" ] &&
    tr '\0' '\n' <"$process/environ" 2>/dev/null | grep -qxF "HOME=$home"; then
    started=${process#/proc/}
  fi
done
[ -n "$started" ] || fail "the host's show answered, but no $tree/quillmar of this test runs"
pid=$started
kill -TERM "$pid"
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program the host started did not quit within 30 s"
pid=
echo "the installed program ran from $tree"
