#!/usr/bin/env python3
"""A stand-in for the release installer the update script runs.

Appends one JSON line {"args", "cwd", "time"} to the file named by TARN_FAKE_INSTALLER_LOG, then:
  TARN_FAKE_INSTALLER_SLEEP=S   sleeps S seconds
  TARN_FAKE_INSTALLER_COPY=P    copies program P over TARN_FAKE_INSTALLER_TARGET (the installed Tarn.exe)
  TARN_FAKE_INSTALLER_EXIT=N    exits with status N (0 by default)
The lines after the last one pad the file to the size a test needs; they are comments.
"""
import json
import os
import shutil
import sys
import time

log = os.environ.get("TARN_FAKE_INSTALLER_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps({"args": sys.argv[1:], "cwd": os.getcwd(), "time": time.time()}) + "\n")
if os.environ.get("TARN_FAKE_INSTALLER_SLEEP"):
    time.sleep(float(os.environ["TARN_FAKE_INSTALLER_SLEEP"]))
if os.environ.get("TARN_FAKE_INSTALLER_COPY"):
    target = os.environ["TARN_FAKE_INSTALLER_TARGET"]
    shutil.copyfile(os.environ["TARN_FAKE_INSTALLER_COPY"], target)
    os.chmod(target, 0o755)
sys.exit(int(os.environ.get("TARN_FAKE_INSTALLER_EXIT", "0")))
