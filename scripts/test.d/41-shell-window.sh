#!/usr/bin/env bash
# The shell in window mode under Xvfb: the undecorated window shows the fixture page at its size,
# centred. Leaves build/e2e/window.png for a person to look at.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TARN_BUILD_DIR:-$root/build}
if [ ! -x "$build/shell-demo" ]; then echo "shell-demo not built (configure with -DTARN_TEST_HOOKS=ON)"; exit 1; fi
if ! grep -q "WEBKIT_FOUND:INTERNAL=1" "$build/CMakeCache.txt" 2>/dev/null; then echo "built without the web view; skipped"; exit 0; fi
mkdir -p "$build/e2e"
export TARN_BUILD_DIR=$build
xvfb-run -a -s "-screen 0 1400x1000x24" bash "$root/scripts/window-shot.sh" "$build/e2e/window.png"
/usr/bin/python3 - "$build/e2e/window.png" <<'PY'
import subprocess, sys
import numpy as np
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", sys.argv[1], "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                     check=True, capture_output=True).stdout
img = np.frombuffer(raw, dtype=np.uint8).reshape(1000, 1400, 3).astype(int)
strip = np.array([0x1d, 0x6b, 0x5f])
page = np.array([0xf4, 0xf1, 0xea])
def near(p, c): return np.abs(p - c).max() <= 12
mask = (np.abs(img - strip).max(axis=2) <= 12)
ys, xs = np.nonzero(mask)
assert len(xs) > 1200 * 40, f"the title strip is missing ({len(xs)} pixels)"
left, right, top, bottom = xs.min(), xs.max(), ys.min(), ys.max()
print(f"strip at x {left}..{right}, y {top}..{bottom}")
assert right - left + 1 == 1200, "the window is not 1200 px wide"
assert abs(left - 100) <= 2 and abs(top - 100) <= 2, "the window is not centred"
assert bottom - top + 1 == 48, "the strip is not the page's own 48 px (a title bar above it?)"
assert near(img[top + 300, left + 600], page), "the page body is not drawn"
assert near(img[top - 5, left + 600], np.array([0, 0, 0])), "something is drawn above the page (a title bar?)"
PY
echo "window mode: screenshot ok"
