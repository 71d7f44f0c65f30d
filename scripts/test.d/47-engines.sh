#!/usr/bin/env bash
# The engines of the computer against the real Tarn (tarn-test, headless) in headless Chromium: with none
# in the engines folder each page says what to install and nothing is downloaded; with the stand-ins put
# in place while Tarn runs, Chat, pictures and Studio find them or say which one is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TARN_BUILD_DIR=${TARN_BUILD_DIR:-$root/build}
if [ ! -x "$TARN_BUILD_DIR/tarn-test" ]; then echo "tarn-test not built (configure with -DTARN_TEST_HOOKS=ON)"; exit 1; fi
cd "$root/e2e"
node --test engines.test.mjs
