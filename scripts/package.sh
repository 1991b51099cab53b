#!/usr/bin/env bash
# Packs a built application (`make package`):
#
#   scripts/package.sh [--build-dir build] [--out-dir BUILD/package] [--extra DIR]
#                      [--install-dir /opt/mirel-agent] [--sign-key KEY.sec]
#                      [--version-stamp VERSION] [--without-node]
#
# gives OUT/mirel-agent-<version>-linux-x86_64.tar.gz: the installation directory's contents with
# the main program at the top (the form the updater unpacks and swaps) and the agent guard
# mirel-agent-guard beside it (the program runs it from there only), resources/node (the
# bundled Node.js runtime) and binaries/node-runtime, the icons and the menu entry (Exec and Icon
# under --install-dir), plus whatever --extra DIR holds (resources/uv/bin/uv, binaries/…: what
# this build cannot carry). With a minisign secret key, OUT/<package>.minisig beside it.
# The version is the one the main program reports. --version-stamp restamps the programs of the
# package's top with another version first, and --without-node leaves the runtime out: tests
# build small packages of two versions from one build that way.
set -euo pipefail
build=build out="" extra="" install_dir=/opt/mirel-agent sign_key="" stamp="" with_node=1
while (($#)); do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --out-dir) out=$2; shift 2 ;;
    --extra) extra=$2; shift 2 ;;
    --install-dir) install_dir=$2; shift 2 ;;
    --sign-key) sign_key=$2; shift 2 ;;
    --version-stamp) stamp=$2; shift 2 ;;
    --without-node) with_node=0; shift ;;
    *) echo "usage: see the head of $0" >&2; exit 2 ;;
  esac
done
out=${out:-$build/package}
app="$build/zudad-ozizu-zavavu"
main=zudad-ozizu-zavavu
guard=mirel-agent-guard
say() { echo "[package] $*"; }
die() { echo "[package] error: $*" >&2; exit 1; }

[ -x "$app/$main" ] && [ -x "$app/$guard" ] && [ -x "$app/package_assets" ] ||
  die "no built program in $app (make build first)"
if ((with_node)); then
  [ -x "$app/resources/node/bin/node" ] || die "no bundled Node.js runtime in $app/resources/node"
fi
case "$install_dir" in /*) ;; *) die "--install-dir must be absolute: $install_dir" ;; esac
if [ -n "$extra" ]; then
  [ -d "$extra" ] || die "the extra directory $extra does not exist"
fi
if [ -n "$stamp" ]; then
  [[ "$stamp" =~ ^[0-9A-Za-z.+-]{1,31}$ ]] || die "a version stamp is 1-31 characters of [0-9A-Za-z.+-]"
fi

mkdir -p "$out"
work="$(mktemp -d "$out/.package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -m 755 "$root"

strip --strip-unneeded -o "$root/$main" "$app/$main"
strip --strip-unneeded -o "$root/$guard" "$app/$guard"
if ((with_node)); then
  mkdir -p "$root/resources" "$root/binaries"
  cp -a "$app/resources/node" "$root/resources/node"
  rm -f "$root/resources/node/.stamp"
  ln "$root/resources/node/bin/node" "$root/binaries/node-runtime"
fi

"$app/package_assets" --install-dir "$install_dir" --out "$root"

if [ -n "$extra" ]; then
  # What the packager supplies joins the package; it may replace nothing of the build's, and its
  # links must stay inside the installation (the updater refuses any other).
  while IFS= read -r -d '' rel; do
    [ -e "$root/$rel" ] && [ ! -d "$root/$rel" ] && die "$extra/$rel would replace the build's $rel"
    if [ -L "$extra/$rel" ]; then
      target="$(readlink "$extra/$rel")"
      case "/$target/" in
        //*|*/../*) die "$extra/$rel links outside the installation ($target)" ;;
      esac
    elif [ ! -f "$extra/$rel" ] && [ ! -d "$extra/$rel" ]; then
      die "$extra/$rel is neither a file, a directory nor a link"
    fi
  done < <(cd "$extra" && find . -mindepth 1 -printf '%P\0')
  cp -a "$extra/." "$root/"
fi

section=.mirel_version
has_stamp() { readelf -S "$1" 2>/dev/null | grep -F " $section " >/dev/null; }
if [ -n "$stamp" ]; then
  printf '%s' "$stamp" >"$work/stamp"
  truncate -s 32 "$work/stamp"
  while IFS= read -r -d '' program; do
    has_stamp "$program" || continue
    objcopy --update-section "$section=$work/stamp" "$program" "$work/restamped"
    chmod --reference="$program" "$work/restamped"
    mv -f "$work/restamped" "$program"
  done < <(find "$root" -maxdepth 1 -type f -print0)
fi
objcopy -O binary --only-section="$section" "$root/$main" "$work/version"
version="$(tr -d '\0' <"$work/version")"
[[ "$version" =~ ^[0-9A-Za-z.+-]+$ ]] || die "the main program carries no version stamp"

name="mirel-agent-$version-linux-x86_64.tar.gz"
# Entries named from the top (no "./"), in a fixed order; the runtime's second name is a hard
# link in the archive.
mapfile -d '' tops < <(cd "$root" && find . -mindepth 1 -maxdepth 1 -printf '%P\0' | sort -z)
tar -C "$root" --sort=name --owner=0 --group=0 --numeric-owner -czf "$work/$name" -- "${tops[@]}"
rm -f "$out/$name.minisig"
if [ -n "$sign_key" ]; then
  minisign -S -s "$sign_key" -m "$work/$name" -t "mirel-agent $version linux-x86_64" ||
    die "signing with $sign_key failed"
  mv -f "$work/$name.minisig" "$out/$name.minisig"
fi
mv -f "$work/$name" "$out/$name"

# What the package holds, and what a deployment still has to supply.
size="$(du -h "$out/$name" | cut -f1)"
say "$out/$name ($size)"
say "  $main $version and $guard (installed under $install_dir: menu entry $(basename "$root"/*.desktop), icons/32x32.png 128x128.png 256x256.png)"
if ((with_node)); then
  npm_version="$(grep -m1 '"version"' "$root/resources/node/lib/node_modules/npm/package.json" | cut -d'"' -f4)"
  say "  resources/node: Node.js $("$root/resources/node/bin/node" --version), npm $npm_version; binaries/node-runtime"
fi
if [ -n "$extra" ]; then
  say "  from $extra:"
  (cd "$extra" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n' | sort | sed 's/^/[package]     /')
fi
present() { [ -e "$root/$1" ] || [ -L "$root/$1" ]; }
sidecar() { present "binaries/$1" || present "binaries/$1-x86_64-unknown-linux-gnu" || present "$1"; }
missing=0
if ! present resources/uv/bin/uv; then
  missing=1
  say "  missing resources/uv/bin/uv: the wizard stops at \"uv 自动安装失败\" (uv 资源不存在: …)"
fi
if ! sidecar mirel-lanproxy; then
  missing=1
  say "  missing binaries/mirel-lanproxy: the service restart ends at \"获取 lanproxy 可执行文件路径失败: 未找到 mirel-lanproxy-x86_64-unknown-linux-gnu 可执行文件\""
fi
for tool in mcp-proxy mirel-file-server; do
  if ! sidecar "$tool"; then
    missing=1
    say "  no binaries/$tool: taken from the npm registry the deployment names (the wizard installs it)"
  fi
done
((missing)) && say "  (see README.md, \"What a deployment supplies\")"
if [ -n "$sign_key" ]; then
  say "  signed: $out/$name.minisig"
else
  say "  not signed (no --sign-key / MIREL_SIGN_KEY)"
fi
