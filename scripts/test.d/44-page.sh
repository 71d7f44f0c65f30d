#!/usr/bin/env bash
# The page against the real Tarn (tarn-test, headless) in headless Chromium: welcome, window sizing,
# theme, the close road, the hub's start and switcher, Settings, the update and usage dialogs, and the
# erase screen reached through Settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TARN_BUILD_DIR=${TARN_BUILD_DIR:-$root/build}
if [ ! -x "$TARN_BUILD_DIR/tarn-test" ]; then echo "tarn-test not built (configure with -DTARN_TEST_HOOKS=ON)"; exit 1; fi
cd "$root/e2e"
node --test page.test.mjs
