#!/usr/bin/env bash
# The program answers --help and --version with no display at all, and exits 0; without them
# and without a display it still fails as a window program does.
# Usage: command_line_test.sh P2P_CLIENT VERSION
set -euo pipefail
client=$1
version=$2
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

out=$("${no_display[@]}" "$client" --version) || fail "--version exited $?"
[[ $out == "p2p-client $version" ]] || fail "--version printed '$out'"

out=$("${no_display[@]}" "$client" --help) || fail "--help exited $?"
[[ $out == "Usage: p2p-client [--help | --version]"* ]] || fail "--help printed '$out'"
grep -qE -- "--version +print the version and exit" <<<"$out" || fail "--help names no --version"
grep -qE -- "--data-dir DIR +keep the identities" <<<"$out" || fail "--help names no --data-dir"

# --data-dir without its folder ends the program before any window, saying why.
status=0
out=$("${no_display[@]}" "$client" --data-dir 2>&1) || status=$?
[[ $status == 2 && $out == *"--data-dir needs a folder"* ]] ||
  fail "--data-dir alone exited $status, printed '$out'"

# Both at once: the help, as it says what the other does.
out=$("${no_display[@]}" "$client" --version --help) || fail "--version --help exited $?"
[[ $out == "Usage: "* ]] || fail "--version --help printed '$out'"

# Anything else is the window's: with no display Qt cannot open it and ends the program.
if "${no_display[@]}" "$client" --no-such-option >/dev/null 2>&1; then
  fail "an unknown option without a display ended well"
fi
echo "command line: ok"
