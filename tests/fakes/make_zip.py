#!/usr/bin/env python3
"""Writes a zip archive from a JSON list of entries, hostile ones included.

Usage: make_zip.py OUT.zip ENTRIES.json, where each entry is
{"name": text, "data": text, "random": bytes (optional, incompressible data instead),
"link": bool (optional), "dir": bool (optional)}.
Names are stored exactly as given (backslashes, leading slashes, drive letters and .. kept).
"""
import json
import os
import sys
import zipfile

out, spec = sys.argv[1], sys.argv[2]
with open(spec) as f:
    entries = json.load(f)
with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        info = zipfile.ZipInfo(e["name"])
        info.compress_type = zipfile.ZIP_DEFLATED
        if e.get("link"):
            info.create_system = 3
            info.external_attr = 0o120777 << 16
        elif e.get("dir"):
            info.create_system = 3
            info.external_attr = (0o40755 << 16) | 0x10
        else:
            info.create_system = 3
            info.external_attr = 0o100644 << 16
        z.writestr(info, os.urandom(e["random"]) if "random" in e else e.get("data", ""))
