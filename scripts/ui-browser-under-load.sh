#!/usr/bin/env bash
# Runs the page's browser suite (CTest ui_browser) on two cores that busy loops keep busy, with name
# lookups that take a while to fail: the shape of a loaded CI machine on which the quiet update
# check fails in the middle of a test. Needs root (a private mount namespace for resolv.conf).
#
#   scripts/ui-browser-under-load.sh [RUNS] [CORES] [LOOPS] [LOOKUP_SECONDS]
#
# Defaults: 5 runs on cores 0,1 with 2 busy loops, lookups failing after 3 s. The build directory
# is $BUILD (build). Each run's output goes to $OUT (a temporary directory) as run-N.log.
set -euo pipefail
runs=${1:-5} cores=${2:-0,1} loops=${3:-2} lookup=${4:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD:-$root/build}" && pwd)
out=${OUT:-$(mktemp -d /tmp/ui-under-load.XXXXXX)}
mkdir -p "$out"
[ "$(id -u)" = 0 ] || { echo "needs root (unshare -m)" >&2; exit 2; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# A name server that reads every query and answers none: each lookup waits out the resolver's time
# limit, then fails as an unreachable name does.
ns=127.0.0.$((RANDOM % 200 + 20))
node -e '
  const s = require("dgram").createSocket("udp4");
  s.on("message", () => {});
  s.bind(53, process.argv[1], () => console.log("ready"));
' "$ns" > "$out/ns.out" &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$out/ns.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$out/ns.out" || { echo "the name server did not start" >&2; exit 2; }
printf 'nameserver %s\noptions timeout:%s attempts:1\n' "$ns" "$lookup" > "$out/resolv.conf"

for _ in $(seq "$loops"); do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  pids+=($!)
done

pass=0
for i in $(seq "$runs"); do
  start=$(date +%s)
  if unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && cd "$2" && exec taskset -c "$3" ctest -R "^ui_browser$" --output-on-failure' \
      sh "$out/resolv.conf" "$build" "$cores" > "$out/run-$i.log" 2>&1; then
    pass=$((pass + 1)); verdict=passed
  else
    verdict=FAILED
  fi
  echo "run $i: $verdict in $(( $(date +%s) - start )) s (load $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo "$pass of $runs passed; logs in $out"
[ "$pass" = "$runs" ]
