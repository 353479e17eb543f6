#!/bin/sh
# Stand-in for "reg.exe" and "powershell.exe" (installed under those names below a test's
# SystemRoot): logs the call (program path, each argument in brackets, working folder) to
# $MIRVAL_FAKE_TOOL_DIR/calls.log, prints $MIRVAL_FAKE_TOOL_DIR/<name>.out when present
# and exits with the number in <name>.exit (0 when absent).
name=$(basename "$0")
dir=$MIRVAL_FAKE_TOOL_DIR
{
  printf '%s\n' "$0"
  for arg in "$@"; do printf '[%s]\n' "$arg"; done
  printf 'cwd %s\n' "$(pwd)"
} >>"$dir/calls.log"
[ -f "$dir/$name.out" ] && cat "$dir/$name.out"
[ -f "$dir/$name.exit" ] && exit "$(cat "$dir/$name.exit")"
exit 0
