#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent: packages already
# present and an unchanged npm lockfile are skipped, so a second run takes a second.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libzstd-dev libsodium-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  nodejs npm
  ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  xvfb xauth dbus dbus-x11 gnome-keyring xdotool x11-utils imagemagick minisign chromium fonts-noto-cjk
)

missing=()
for p in "${PACKAGES[@]}"; do
  # nodejs/npm may come from outside Debian on some machines: a working command is enough.
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm test peers: reinstall only when the lockfile changed.
for dir in tests/peers; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.lock-hash"
  hash=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$hash" ]; then
    echo "[setup] npm ci in $dir"
    (cd "$dir" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
    echo "$hash" > "$stamp"
  fi
done
echo "[setup] done"
