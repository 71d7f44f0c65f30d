"""Stand-in trainer: draws a progress bar on stderr, logs on stdout, writes epoch checkpoints and a
small valid safetensors LoRA as look.safetensors in --output_dir.

Misbehaviour is switched on through FAKE_MUSUBI, a comma-separated list read only by this program:
exit=N, oom, no-output, hang, ignore-term, grandchildren=N, flood=N, nan-loss, steps=N,
step-delay=S, lora=P (that file as the look), pidfile=P, env-dump=P.
"""

import json
import os
import signal
import struct
import subprocess
import sys
import time


def switches():
    out = {}
    for item in os.environ.get("FAKE_MUSUBI", "").split(","):
        item = item.strip()
        if item:
            key, _, value = item.partition("=")
            out[key] = value
    return out


def arg(name, default=None):
    args = sys.argv[1:]
    return args[args.index(name) + 1] if name in args and args.index(name) + 1 < len(args) else default


def lora_bytes():
    header = json.dumps({"lora_unet_blocks_0.lora_down.weight": {"dtype": "F32", "shape": [1, 2],
                                                                  "data_offsets": [0, 8]}}).encode()
    header += b" " * (-len(header) % 8)
    return struct.pack("<Q", len(header)) + header + struct.pack("<2f", 0.5, -0.5)


def main():
    sw = switches()
    if "env-dump" in sw:
        with open(sw["env-dump"], "w") as f:
            json.dump(dict(os.environ), f)
    if "ignore-term" in sw:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    pids = [os.getpid()]
    deaf = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)"
    for _ in range(int(sw.get("grandchildren", "0"))):
        pids.append(subprocess.Popen([sys.executable, "-c", deaf]).pid)
    if "pidfile" in sw:
        with open(sw["pidfile"], "w") as f:
            f.write("".join("p {}\n".format(p) for p in pids))
    if "hang" in sw:
        time.sleep(600)
    if "oom" in sw:
        sys.stderr.write(
            "\u256d\u2500\u2500\u2500 Traceback (most recent call last) \u2500\u2500\u2500\u256e\n"
            "\u2502 wan_train_network.py:812 in train                \u2502\n"
            "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f\n"
            "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB.\n")
        sys.exit(1)
    steps = int(sw.get("steps", "4"))
    delay = float(sw.get("step-delay", "0"))
    out_dir = arg("--output_dir", ".")
    print("INFO: training {} steps".format(steps), flush=True)
    err = sys.stderr
    for step in range(1, steps + 1):
        bar = "steps: {:3d}%|####      | {}/{} [00:01<00:02, 2.80it/s".format(step * 100 // steps, step, steps)
        loss = "nan" if "nan-loss" in sw else "{:.4f}".format(0.1 / step)
        err.write("\r" + bar + "]")
        err.write("\r" + bar + ", avr_loss=" + loss + "]")
        err.flush()
        if delay:
            time.sleep(delay)
    err.write("\n")
    for _ in range(int(sw.get("flood", "0"))):
        print("INFO: a flood of log lines", flush=False)
    sys.stdout.flush()
    if "exit" in sw:
        sys.exit(int(sw["exit"]))
    if "no-output" in sw:
        return 0
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "look-000001.safetensors"), "wb") as f:
        f.write(lora_bytes())
    data = open(sw["lora"], "rb").read() if "lora" in sw else lora_bytes()
    with open(os.path.join(out_dir, "look.safetensors"), "wb") as f:
        f.write(data)
    print("INFO: saved look.safetensors", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
