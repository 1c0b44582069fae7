#!/bin/sh
# Runs shellcheck (settings in .shellcheckrc) on every shell script of the tree: the *.sh files
# and the files whose first line starts a shell. Any finding fails. Usage: check-shell.sh [SRC]
set -eu
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
command -v shellcheck >/dev/null || { echo "shellcheck is not installed (scripts/packages.txt)" >&2; exit 1; }
list=$(mktemp)
trap 'rm -f "$list"' EXIT INT TERM
cd "$src"
find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sort | while read -r f; do
    case $f in
    *.sh) echo "$f" ;;
    *) head -n 1 "$f" 2>/dev/null | grep -q '^#! *\(/usr\)\{0,1\}/bin/\(env \)\{0,1\}\(ba\)\{0,1\}sh' && echo "$f" ;;
    esac
done >"$list" || true
[ -s "$list" ] || { echo "no shell scripts under $src" >&2; exit 1; }
# File names of the tree have no blanks: one argument per line.
# shellcheck disable=SC2046
shellcheck $(cat "$list")
echo "shellcheck: $(wc -l <"$list") scripts, no findings"
