#!/bin/sh
# Stand-in for the shipped installer: records its arguments, one per line,
# beside itself, and exits.
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/installer-arguments.txt.tmp" && mv "$dir/installer-arguments.txt.tmp" "$dir/installer-arguments.txt"
