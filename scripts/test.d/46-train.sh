#!/usr/bin/env bash
# The Train page against the real Tarn (tarn-test, headless) in headless Chromium: the unavailable card,
# the setup card installing the stand-in tool chain from a local nginx, the look form with the open
# dialog and drops, look runs through the stand-in trainer watched in the run view, kept runs in the
# sidebar and the run view, and the keyboard paths.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TARN_BUILD_DIR=${TARN_BUILD_DIR:-$root/build}
if [ ! -x "$TARN_BUILD_DIR/tarn-test" ]; then echo "tarn-test not built (configure with -DTARN_TEST_HOOKS=ON)"; exit 1; fi
cd "$root/e2e"
node --test train.test.mjs
