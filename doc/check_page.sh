#!/bin/sh
# Checks a built manual page as man shows it in a terminal of 80 columns:
# groff says nothing about it (a line too long, an unknown macro), no line
# is wider than the terminal, and the header holds the page's name whole at
# both ends (a long centre text would crowd it). groff formats it as man
# does for that width (a line length of 78), so that the check needs groff
# alone and not man-db, whose package enables a timer on the machine.
#   doc/check_page.sh PAGE NAME
set -eu
page=$1
name=$2
export LC_ALL=C.UTF-8
format() { groff -k -t -mandoc -Tutf8 -P-cbou -rLL=78n -rLT=78n "$@" "$page"; }
warnings=$(format -wmac -z 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
text=$(format 2>/dev/null)
width=$(printf '%s\n' "$text" | wc -L)
[ "$width" -le 80 ] || { echo "a line is $width columns wide:"; printf '%s\n' "$text" | awk 'length > 80'; exit 1; }
header=$(printf '%s\n' "$text" | head -n 1)
case $header in
"$name(1) "*" $name(1)") ;;
*) echo "garbled header: $header"; exit 1 ;;
esac
