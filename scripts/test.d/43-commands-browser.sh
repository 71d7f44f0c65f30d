#!/usr/bin/env bash
# The real Tarn's commands, headless, driven through the page's own command client in headless Chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TARN_BUILD_DIR=${TARN_BUILD_DIR:-$root/build}
if [ ! -x "$TARN_BUILD_DIR/tarn" ]; then echo "tarn not built"; exit 1; fi
cd "$root/e2e"
node --test commands.test.mjs
