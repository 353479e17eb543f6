#!/bin/sh
# Stand-in for "reg.exe" and "powershell.exe" (installed under those names below a test's
# SystemRoot): logs the call (program path, each argument in brackets, working folder, and
# for the retirement script the four MIRVAL_* variables) to $MIRVAL_FAKE_TOOL_DIR/calls.log.
# A scripted outcome wins: it prints $MIRVAL_FAKE_TOOL_DIR/<name>.out when present and exits
# with the number in <name>.exit (0 when absent). Without one, when $MIRVAL_FAKE_REGISTRY is
# set, the call is answered by that script (run with $MIRVAL_FAKE_NODE) over the JSON
# registry file and the JSON shortcut stand-ins in the same folder.
name=$(basename "$0")
dir=$MIRVAL_FAKE_TOOL_DIR
{
  printf '%s\n' "$0"
  for arg in "$@"; do printf '[%s]\n' "$arg"; done
  printf 'cwd %s\n' "$(pwd)"
  if [ -n "${MIRVAL_RETIRE_ACTION+set}" ]; then
    printf 'MIRVAL_RETIRE_ACTION=%s\n' "$MIRVAL_RETIRE_ACTION"
    printf 'MIRVAL_LEGACY_KEY=%s\n' "$MIRVAL_LEGACY_KEY"
    printf 'MIRVAL_LEGACY_VALUE=%s\n' "$MIRVAL_LEGACY_VALUE"
    printf 'MIRVAL_LEGACY_EXE=%s\n' "$MIRVAL_LEGACY_EXE"
  fi
} >>"$dir/calls.log"
if [ ! -f "$dir/$name.out" ] && [ ! -f "$dir/$name.exit" ] && [ -n "$MIRVAL_FAKE_REGISTRY" ]; then
  exec "$MIRVAL_FAKE_NODE" "$MIRVAL_FAKE_REGISTRY" "$name" "$@"
fi
[ -f "$dir/$name.out" ] && cat "$dir/$name.out"
[ -f "$dir/$name.exit" ] && exit "$(cat "$dir/$name.exit")"
exit 0
