#!/usr/bin/env bash
# Studio against the real Tarn (tarn-test, headless) in headless Chromium: the setup card's download from
# a local nginx, clips with the stand-in sd program, the queue, the opener calls and the clip player.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TARN_BUILD_DIR=${TARN_BUILD_DIR:-$root/build}
if [ ! -x "$TARN_BUILD_DIR/tarn-test" ]; then echo "tarn-test not built (configure with -DTARN_TEST_HOOKS=ON)"; exit 1; fi
cd "$root/e2e"
node --test studio.test.mjs
