#!/usr/bin/env bash
# Checks a package's Depends ($2) and Recommends ($3) against the programs that the sources in
# $1 start: each one must come from a package named there, or be one the program fetches itself
# or only starts when the person has it. The programs are found where the code names them: an
# absolute path to a system program, the first word of a command written as a list, a program
# handed to QProcess, and the video tools' file names.
set -euo pipefail
source_dir=$1
depends=$2
recommends=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# How an installed Quillmar gets each program it starts: a Debian package, "tools" for what
# "Install video support" fetches into the tools folder (a copy on the search path counts too,
# but the package must not bring an old one that then stops the fetch), or "browser" for the
# browsers that "Open browser" starts only when they are installed.
declare -A provider=(
  [bsdtar]=libarchive-tools
  [ffmpeg]=ffmpeg
  [ffprobe]=ffmpeg
  [systemctl]=systemd
  [xdg-open]=xdg-utils
  [xdg-user-dir]=xdg-user-dirs
  [yt-dlp]=tools
  [deno]=tools
  [google-chrome]=browser
  [microsoft-edge]=browser
  [brave-browser]=browser
)

sources=()
while IFS= read -r -d '' file; do
  sources+=("$file")
done < <(find "$source_dir"/{app,base,core,engine,host,ipc,platform,runner} \
  -path '*/tests' -prune -o \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0)
[ ${#sources[@]} -gt 0 ] || fail "no sources under $source_dir"

name='[A-Za-z0-9][A-Za-z0-9._+-]*'
started=$(
  {
    grep -ohE "\"(/usr)?/s?bin/$name\"" "${sources[@]}" | sed -E 's|.*/([^/"]+)"$|\1|'
    grep -ohE "(argv ?=? ?|std::vector<std::string> [a-z_]+)\{ ?\"$name\"" "${sources[@]}" |
      sed -E 's/.*"([^"]+)"$/\1/'
    grep -ohE "(startDetached\(|start\(|BrowserLaunch\{)QStringLiteral\(\"$name\"" "${sources[@]}" |
      sed -E 's/.*"([^"]+)"$/\1/'
    grep -ohE "k[A-Za-z]*Exe = \"$name\"" "${sources[@]}" | sed -E 's/.*"([^"]+)"$/\1/'
  } | sort -u
)

has_package() {
  grep -qE "(^|, )$1( |,|$)" <<<"$2"
}

declare -A seen=()
for program in $started; do
  seen[$program]=1
  how=${provider[$program]:-}
  [ -n "$how" ] || fail "the code starts $program, which this check does not know"
  case $how in
    tools)
      # A yt-dlp on the search path counts as installed, so the package must not bring one.
      for field in "$depends" "$recommends"; do
        ! has_package "$program" "$field" || fail "the package brings $program: $field"
      done
      ;;
    browser) ;;
    *)
      has_package "$how" "$depends" || has_package "$how" "$recommends" ||
        fail "the code starts $program, but neither Depends nor Recommends names $how"
      ;;
  esac
done
# The other way round: a program the code no longer starts (or that the search above misses).
for program in "${!provider[@]}"; do
  [ -n "${seen[$program]:-}" ] || fail "the code no longer starts $program (or it is not found)"
done
echo "the package declares every program the code starts: $(tr '\n' ' ' <<<"$started")"
