#!/usr/bin/env bash
# Runs the libFuzzer targets for a while each: scripts/fuzz.sh [seconds] [target...]
# Builds them with clang in build-fuzz (separate from the g++ builds). Crashes are written to
# build-fuzz/artifacts/; new corpus entries go to build-fuzz/corpus/<target>/ (seeded from
# shared_types/fuzz/corpus/<target>/ when that exists).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
build=build-fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(chat_body_fuzz acp_record_fuzz env_dump_fuzz store_file_fuzz text_mask_fuzz tool_text_fuzz)
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIREL_FUZZ=ON >/dev/null
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  if ! ninja -C "$build" -t query "$target" >/dev/null 2>&1; then
    echo "skip $target (no such fuzz target)"
    continue
  fi
  cmake --build "$build" --target "$target" -j 4
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  seeds="shared_types/fuzz/corpus/${target%_fuzz}"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "== $target for ${seconds}s"
  binary=$(find "$build" -name "$target" -type f -perm -u+x | head -n 1)
  # -max_len keeps the deep-nesting seeds whole; the small stack makes any walk over them that
  # recurses without a cap crash at a few thousand levels instead of hundreds of thousands.
  (ulimit -s 1024
   "$binary" -max_total_time="$seconds" -max_len=32768 -timeout=10 \
     -artifact_prefix="$build/artifacts/${target}-" "$corpus")
done
