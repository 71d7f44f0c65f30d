#!/usr/bin/env bash
# A short libFuzzer run over the GGUF reader, seeded with the test writer's files.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
seconds=${GGUF_FUZZ_SECONDS:-25}
mkdir -p "$out/include"
# The core's headers are named "tarn_core/…", as in the build.
ln -sfn "$PWD/tarn-core/src" "$out/include/tarn_core"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$out/include" fuzz/gguf.cpp tarn-core/src/runtime/gguf.cpp tarn-core/src/errors.cpp tarn-core/src/fsutil.cpp \
  tarn-core/src/paths.cpp \
  -o "$out/fuzz-gguf"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
python3 tarn-core/tests/data/make_gguf.py "$corpus"
# The million-pair file only slows every mutation down.
rm -f "$corpus/kv_1000000.gguf"
log="$out/fuzz-gguf.log"
if ! "$out/fuzz-gguf" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=1024 -timeout=10 \
    -artifact_prefix="$out/" "$corpus" >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
tail -n 1 "$log"
