#!/usr/bin/env bash
# Runs a GUI test binary inside its own virtual display and D-Bus session (listing tests needs
# neither). A display already given (DISPLAY set) is used as it is.
set -euo pipefail
for a in "$@"; do
  [ "$a" = "--gtest_list_tests" ] && exec "$@"
done
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$@"
fi
exec dbus-run-session -- "$@"
