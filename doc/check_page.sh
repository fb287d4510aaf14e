#!/bin/sh
# Checks a built manual page as man shows it in a terminal of 80 columns:
# groff says nothing about it (a line too long, an unknown macro), no line
# is wider than the terminal, and the header holds the page's name whole at
# both ends (a long centre text would crowd it).
#   doc/check_page.sh PAGE NAME
set -eu
page=$1
name=$2
export LC_ALL=C.UTF-8 MANWIDTH=80
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
text=$(man -l "$page" 2>/dev/null)
width=$(printf '%s\n' "$text" | wc -L)
[ "$width" -le 80 ] || { echo "a line is $width columns wide:"; printf '%s\n' "$text" | awk 'length > 80'; exit 1; }
header=$(printf '%s\n' "$text" | head -n 1)
case $header in
"$name(1) "*" $name(1)") ;;
*) echo "garbled header: $header"; exit 1 ;;
esac
