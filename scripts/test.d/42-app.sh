#!/usr/bin/env bash
# The real application in headless mode with its page in Chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TARN_BUILD_DIR=${TARN_BUILD_DIR:-$root/build}
if [ ! -x "$TARN_BUILD_DIR/tarn-test" ]; then echo "tarn-test not built (configure with -DTARN_TEST_HOOKS=ON)"; exit 1; fi
cd "$root/e2e"
node --test app.test.mjs
