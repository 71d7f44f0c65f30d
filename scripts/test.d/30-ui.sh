#!/usr/bin/env bash
# The page's unit tests.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
npx vitest run
