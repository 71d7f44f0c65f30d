"""Stand-in for the Zell package's bridge script.

Reads the request file named after --request, prints progress lines (good ones and malformed ones)
and writes a 64x64, 8-frame MJPEG AVI at 8 fps with ffmpeg to the request's "out".

Switches come from FAKE_ZELL, a comma-separated list read only by this script:
  seen=PATH     copy the request (its path, its text, the arguments, the isolated flag) to PATH
  exit=N        print a traceback and exit with N instead of writing the clip
  no-output     exit 0 without writing the clip
  hang          write a partial clip, then sleep for ever
  helper        leave a helper behind that keeps the output pipe open and ignores SIGTERM
  bad-utf8      print bytes that are not UTF-8, then one more progress line
  flood=N       print N lines of noise and one line of N KiB without a break in it
  pidfile=PATH  append this process's id and its helper's to PATH
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

PROGRESS = [
    '{"stage":"LOADING","done":0,"total":0}',
    '{"stage":"SAMPLING","done":60,"total":50}',
    '{"eta":3,"total":50,"done":10,"stage":"SAMPLING"}',
    ' ["DECODING",1,2] ',
    '{"stage":"sampling","done":1,"total":2}',
    '{"stage":"SAMPLING","done":1,"total":2} and more',
    '{"stage":"SAMPLING","done":-1,"total":2}',
    '{"stage":"SAMPLING","done":60.0,"total":2}',
    '{"stage":"SAMPLING","done":1,"total":2,"done":2}',
    'UserWarning: the tensor budget is tight',
]


def switches():
    out = {}
    for item in os.environ.get("FAKE_ZELL", "").split(","):
        item = item.strip()
        if item:
            key, _, value = item.partition("=")
            out[key] = value
    return out


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def note_pid(sw, pid):
    if sw.get("pidfile"):
        with open(sw["pidfile"], "a") as f:
            f.write(f"{pid}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--request", required=True)
    args = parser.parse_args()
    sw = switches()
    note_pid(sw, os.getpid())

    with open(args.request, "rb") as f:
        raw = f.read()
    request = json.loads(raw.decode("utf-8"))
    if sw.get("seen"):
        with open(sw["seen"], "w", encoding="utf-8") as f:
            json.dump({"path": args.request, "text": raw.decode("utf-8"), "argv": sys.argv[1:],
                       "isolated": sys.flags.isolated}, f)

    for line in PROGRESS:
        out(line)
    sys.stdout.write('{"stage":"SAMPLING","done":50,"total":50}\r\n')
    sys.stdout.flush()

    if "flood" in sw:
        n = int(sw["flood"] or 0)
        for k in range(n):
            out(f"noise {k} " + "x" * 90)
        sys.stdout.write("y" * (n * 1024) + "\n")
        sys.stdout.flush()
    if "bad-utf8" in sw:
        sys.stdout.buffer.write(b"\xff\xfe not text\n")
        sys.stdout.flush()
        out('{"stage":"DECODING","done":2,"total":2}')
    if "helper" in sw:
        helper = subprocess.Popen(
            ["sleep", "1000"], preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
        note_pid(sw, helper.pid)
    if "hang" in sw:
        with open(request["out"], "wb") as f:
            f.write(b"RIFF\0\0\0\0AVI ")
        while True:
            time.sleep(1)
    if "exit" in sw:
        sys.stderr.write("Traceback (most recent call last):\n"
                         '  File "tarn_bridge.py", line 80, in <module>\n'
                         "RuntimeError: CUDA out of memory\n")
        sys.stderr.flush()
        return int(sw["exit"])
    if "no-output" not in sw:
        done = subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=size=64x64:rate=8", "-frames:v", "8", "-c:v", "mjpeg", "-q:v", "5",
             "-pix_fmt", "yuvj420p", "-f", "avi", request["out"]],
            stdout=subprocess.DEVNULL)
        if done.returncode != 0:
            sys.stderr.write("could not write the clip\n")
            return 1
    out('{"stage":"SAVING","done":1,"total":1}')
    return 0


if __name__ == "__main__":
    sys.exit(main())
