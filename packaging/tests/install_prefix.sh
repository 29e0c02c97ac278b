#!/usr/bin/env bash
# Installs the build in $1 into the prefix $2, afresh. The prefix is given as a relative path from
# its parent folder, as a person may type it: every path the install writes must still be whole.
set -euo pipefail
build=$(realpath "$1")
prefix=$2
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
cd "$(dirname "$prefix")"
cmake --install "$build" --prefix "$(basename "$prefix")"
