#!/usr/bin/env bash
# The desktop files of an installed prefix ($1): the validators of the desktop and of AppStream
# accept them, the entry starts the program through the bin/ link, and the ids agree.
set -euo pipefail
prefix=$(realpath "$1")
id=com.tolvex.Quillmar
entry=$prefix/share/applications/$id.desktop
metainfo=$prefix/share/metainfo/$id.metainfo.xml
icon=$prefix/share/icons/hicolor/scalable/apps/$id.svg

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Hints and warnings count too: they are what a desktop logs and skips over.
messages=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $messages"
[ -z "$messages" ] || fail "desktop-file-validate: $messages"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $metainfo"

grep -qxF "Exec=\"$prefix/bin/quillmar\"" "$entry" ||
  fail "the entry does not start $prefix/bin/quillmar: $(grep '^Exec=' "$entry")"
[ "$(readlink "$prefix/bin/quillmar")" = ../lib/quillmar/quillmar ] ||
  fail "bin/quillmar is not the relative link ../lib/quillmar/quillmar"
[ "$(realpath "$prefix/bin/quillmar")" = "$prefix/lib/quillmar/quillmar" ] ||
  fail "bin/quillmar does not reach the program"
grep -qxF "Icon=$id" "$entry" || fail "the entry's icon is not $id"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $id.desktop"
grep -qF "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q '<svg ' "$icon" || fail "$icon is not an SVG image"
echo "desktop files of $prefix are valid"
