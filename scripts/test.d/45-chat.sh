#!/usr/bin/env bash
# Chat against the real Tarn (tarn-test, headless) in headless Chromium, with the stand-in chat engine
# and a model download served by the test itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TARN_BUILD_DIR=${TARN_BUILD_DIR:-$root/build}
if [ ! -x "$TARN_BUILD_DIR/tarn-test" ]; then echo "tarn-test not built (configure with -DTARN_TEST_HOOKS=ON)"; exit 1; fi
cd "$root/e2e"
node --test chat.test.mjs
