#!/usr/bin/env bash
# The shell's page in headless Chromium: commands, events, drops, close requests, the Host check.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TARN_BUILD_DIR=${TARN_BUILD_DIR:-$root/build}
if [ ! -x "$TARN_BUILD_DIR/shell-demo" ]; then echo "shell-demo not built (configure with -DTARN_TEST_HOOKS=ON)"; exit 1; fi
cd "$root/e2e"
node --test shell.test.mjs
