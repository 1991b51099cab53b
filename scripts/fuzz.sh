#!/usr/bin/env bash
# Runs the libFuzzer targets for a while each: scripts/fuzz.sh [seconds] [target...]
# Builds them with clang in build-fuzz (separate from the g++ builds). Crashes are written to
# build-fuzz/artifacts/; new corpus entries go to build-fuzz/corpus/<target>/ (seeded from
# <library>/fuzz/corpus/<target without _fuzz>/ where that exists).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
build=build-fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(chat_body_fuzz acp_record_fuzz env_dump_fuzz store_file_fuzz text_mask_fuzz tool_text_fuzz
    minisign_fuzz request_head_fuzz)
fi

# Fuzzers are single-threaded: build every target in one go, then run up to `jobs` of them side
# by side (at most 4, as the build).
jobs=$(nproc); ((jobs > 4)) && jobs=4
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIREL_FUZZ=ON >/dev/null
mkdir -p "$build/artifacts" "$build/logs"
present=()
for target in "${targets[@]}"; do
  if ninja -C "$build" -t query "$target" >/dev/null 2>&1; then
    present+=("$target")
  else
    echo "skip $target (no such fuzz target)"
  fi
done
((${#present[@]})) || exit 0
cmake --build "$build" --target "${present[@]}" -j "$jobs"

run_one() {
  local target=$1
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  local seeds
  for seeds in */fuzz/corpus/"${target%_fuzz}"; do
    [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  done
  local binary
  binary=$(find "$build" -name "$target" -type f -perm -u+x | head -n 1)
  # -max_len keeps the deep-nesting seeds whole; the small stack makes any walk over them that
  # recurses without a cap crash at a few thousand levels instead of hundreds of thousands.
  ulimit -s 1024
  "$binary" -max_total_time="$seconds" -max_len=32768 -timeout=10 \
    -artifact_prefix="$build/artifacts/${target}-" "$corpus" >"$build/logs/$target.log" 2>&1
}

declare -A running=()
failed=()
reap() {
  local pid status=0 target
  wait -n -p pid || status=$?
  for target in "${!running[@]}"; do
    [ "${running[$target]}" = "$pid" ] || continue
    unset "running[$target]"
    if ((status == 0)); then
      echo "== $target: $(grep -E '^Done [0-9]+ runs' "$build/logs/$target.log" || echo done)"
    else
      echo "== $target FAILED (log: $build/logs/$target.log)"
      tail -n 60 "$build/logs/$target.log"
      failed+=("$target")
    fi
  done
}
for target in "${present[@]}"; do
  while ((${#running[@]} >= jobs)); do reap; done
  echo "== $target for ${seconds}s"
  run_one "$target" &
  running[$target]=$!
done
while ((${#running[@]})); do reap; done
if ((${#failed[@]})); then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
