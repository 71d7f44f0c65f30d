#!/usr/bin/env python3
"""A stand-in for an installed Tarn.exe: appends one JSON line {"args", "cwd"} to the file named by
TARN_FAKE_RECORDER_LOG and exits."""
import json
import os
import sys

with open(os.environ["TARN_FAKE_RECORDER_LOG"], "a") as f:
    f.write(json.dumps({"args": sys.argv[1:], "cwd": os.getcwd()}) + "\n")
