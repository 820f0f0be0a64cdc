#!/bin/sh
# The manual page and --help name the same options: every option of the
# parser (as --help lists them) is described in the page, and the page
# describes no option the program lacks. The pages must also render.
set -eu
program=$1
page=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$program" --help > "$scratch/help"
# Option lines of --help begin with two blanks and the option's names.
sed -n 's/^  \(-[a-zA-Z0-9],\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p' "$scratch/help" | sort -u > "$scratch/parser"
# Items of the page's option lists: .It Fl x , Fl -name, or .It Fl -name.
sed -n 's/^\.It .*Fl -\([a-z0-9-]*\).*/--\1/p' "$page" | sort -u > "$scratch/page"
status=0
if [ ! -s "$scratch/parser" ]; then
  echo "no options found in --help"
  status=1
fi
# Short enough to read on a screen or two, every option in a group of its kind.
lines=$(wc -l < "$scratch/help")
if [ "$lines" -gt 100 ]; then
  echo "--help has $lines lines, more than 100"
  status=1
fi
if grep -q '^Other:' "$scratch/help"; then
  echo "--help shows options in no group:"
  sed -n '/^Other:/,/^$/p' "$scratch/help"
  status=1
fi
missing=$(comm -23 "$scratch/parser" "$scratch/page")
extra=$(comm -13 "$scratch/parser" "$scratch/page")
if [ -n "$missing" ]; then
  echo "in --help but not in the manual page:" $missing
  status=1
fi
if [ -n "$extra" ]; then
  echo "in the manual page but not in --help:" $extra
  status=1
fi
# groff's warnings of a broken page.
# groff's warnings of a broken page, of this one and of the others given.
if command -v groff > /dev/null; then
  for p in "$page" "$@"; do
    warnings=$(groff -mandoc -Tutf8 -ww -z "$p" 2>&1 || true)
    if [ -n "$warnings" ]; then
      echo "$p renders with warnings: $warnings"
      status=1
    fi
  done
fi
[ "$status" -eq 0 ] && echo "--help and the manual page name the same $(wc -l < "$scratch/parser") options"
exit "$status"
