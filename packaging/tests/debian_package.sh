#!/usr/bin/env bash
# Builds the Debian package of the build in $1 into $2, checks its layout and control fields,
# unpacks it and starts its program as installed-program checks do.
set -euo pipefail
build=$(realpath "$1")
out=$2
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$out/cpack.log")"
debs=("$out"/quillmar_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $out"
deb=${debs[0]}
rm -rf "$out/_CPack_Packages"  # the staging copy, as large as the package's contents

contents=$(dpkg-deb --contents "$deb")
for path in \
  './usr/bin/quillmar -> ../lib/quillmar/quillmar' \
  './usr/lib/quillmar/quillmar' \
  './usr/lib/quillmar/quillmar-host' \
  './usr/lib/quillmar/libquillmar_bridge.so' \
  './usr/lib/quillmar/data/app.so' \
  './usr/lib/quillmar/data/assets/icon.png' \
  './usr/lib/quillmar/data/assets/MaterialIcons-Regular.ttf' \
  './usr/share/applications/com.tolvex.Quillmar.desktop' \
  './usr/share/icons/hicolor/scalable/apps/com.tolvex.Quillmar.svg' \
  './usr/share/metainfo/com.tolvex.Quillmar.metainfo.xml'; do
  grep -qE " ${path//./\\.}\$" <<<"$contents" || fail "the package lacks $path: $contents"
done
# Only the install tree: nothing of the build (tests, benchmarks, build paths) comes along.
if grep -vE ' \./(usr/|usr/(bin|lib|share)/.*)?$' <<<"$contents" | grep -q .; then
  fail "the package holds files outside usr/bin, usr/lib, usr/share: $contents"
fi

depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libqt6widgets6 libcurl4 libsqlite3-0 qt6-qpa-plugins; do
  grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
bash "$here/started_programs.sh" "$here/../.." "$depends" "$recommends"

dpkg-deb -x "$deb" "$out/root"
grep -qxF 'Exec="/usr/bin/quillmar"' "$out/root/usr/share/applications/com.tolvex.Quillmar.desktop" ||
  fail "the packaged entry does not start /usr/bin/quillmar"
bash "$here/installed_program.sh" "$out/root/usr"
echo "the package $(basename "$deb") is laid out and starts"
