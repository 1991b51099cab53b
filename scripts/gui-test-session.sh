#!/usr/bin/env bash
# Runs a GUI test binary inside its own virtual display and D-Bus session (listing tests needs
# neither). The display number comes from Xvfb itself (-displayfd), so tests started side by side
# never race for one. A display already given (DISPLAY set) is used as it is.
set -euo pipefail
for a in "$@"; do
  [ "$a" = "--gtest_list_tests" ] && exec "$@"
done
# The desktop program stops every service on its way out: unless the test names a sandbox of its
# own, its programs get one that holds nothing, never this user's file server or browsers.
export MIREL_TEST_SANDBOX="${MIREL_TEST_SANDBOX:-${TMPDIR:-/tmp}/mirel-gui-test-sandbox-$$}"
if [ -n "${DISPLAY:-}" ]; then
  exec dbus-run-session -- "$@"
fi
dir=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
if ! read -r -t 60 number <"$dir/display"; then
  echo "gui-test-session: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
set +e
dbus-run-session -- "$@"
rc=$?
set -e
[ "$rc" = 0 ] || { echo "gui-test-session: exit $rc; display log:" >&2; cat "$dir/xvfb.log" >&2; }
exit $rc
