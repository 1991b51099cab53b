#!/usr/bin/env bash
# Installs the UI's node_modules from the committed lockfile, only when the lockfile changed.
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=node_modules/.lock-hash
hash=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$hash" ]; then
  echo "[ui] npm ci"
  npm ci --prefer-offline --no-audit --no-fund --loglevel=error
  echo "$hash" > "$stamp"
fi
