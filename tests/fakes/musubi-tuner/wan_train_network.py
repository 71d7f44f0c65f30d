"""Stand-in trainer: checks its words, loads the --dit base as strictly as the real one (its Conv3d patch
embedding must be [dim, in_dim, 1, 2, 2]), reads --dataset_config and needs both caches of every item,
draws a progress bar on stderr (passes x items steps) in the real trainer's order (the advance shows the
step before's loss, then the step's own), logs on stdout, writes a checkpoint per pass and then a small
valid safetensors LoRA as look.safetensors in --output_dir.

Misbehaviour is switched on through FAKE_MUSUBI, a comma-separated list read only by these programs:
exit=N, oom, no-output, hang, ignore-term, grandchildren=N, flood=N, nan-loss, steps=N (in place of
passes x items), step-delay=S, cache-exit=N (the cache scripts), lora=P (that file as the look),
pidfile=P, env-dump=P.
"""

import json
import os
import signal
import struct
import subprocess
import sys
import time

import tarn_fake

WORDS = ["--task", "t2v-1.3B", "--sdpa", "--mixed_precision", "bf16", "--fp8_base", "--optimizer_type", "adamw8bit",
         "--learning_rate", "2e-4", "--gradient_checkpointing", "--max_data_loader_n_workers", "1",
         "--network_module", "networks.lora_wan", "--network_dim", "32", "--timestep_sampling", "shift",
         "--discrete_flow_shift", "3.0", "--seed", "42", "--output_name", "look", "--save_precision", "fp16",
         "--dit", tarn_fake.is_file, "--dataset_config", tarn_fake.is_file, "--output_dir", tarn_fake.is_any,
         "--max_train_epochs", tarn_fake.is_count]


def lora_bytes():
    header = json.dumps({"lora_unet_blocks_0.lora_down.weight": {"dtype": "F32", "shape": [1, 2],
                                                                  "data_offsets": [0, 8]}}).encode()
    header += b" " * (-len(header) % 8)
    return struct.pack("<Q", len(header)) + header + struct.pack("<2f", 0.5, -0.5)


def load_base(path):
    """Fails as the real trainer's strict load_state_dict does unless the patch embedding has its
    five dimensions; only the safetensors header is read."""
    try:
        with open(path, "rb") as f:
            (size,) = struct.unpack("<Q", f.read(8))
            header = json.loads(f.read(size))
    except (OSError, ValueError, struct.error):
        sys.stderr.write("safetensors_rust.SafetensorError: Error while deserializing header: {}\n".format(path))
        sys.exit(1)
    entry = header.get("patch_embedding.weight")
    if entry is None:
        sys.stderr.write('RuntimeError: Error(s) in loading state_dict for WanModel:\n'
                         '\tMissing key(s) in state_dict: "patch_embedding.weight".\n')
        sys.exit(1)
    shape = entry["shape"]
    if len(shape) != 5 or shape[2:] != [1, 2, 2]:
        wanted = shape[:2] + [1, 2, 2]
        sys.stderr.write("RuntimeError: Error(s) in loading state_dict for WanModel:\n"
                         "\tsize mismatch for patch_embedding.weight: copying a param with shape torch.Size({}) "
                         "from checkpoint, the shape in current model is torch.Size({}).\n".format(shape, wanted))
        sys.exit(1)


def cached_items(config):
    count = 0
    for d in tarn_fake.datasets(config):
        for stem in d.stems:
            for kind in ("wan", "wan_te"):
                if not os.path.isfile(d.cache_file(stem, kind)):
                    raise FileNotFoundError("no cache for {}: run the cache scripts first".format(stem))
            count += 1
    return count


def main():
    sw = tarn_fake.switches()
    args = sys.argv[1:]
    tarn_fake.check_words("wan_train_network.py", args, WORDS)
    import networks.lora_wan  # noqa: F401  (the module --network_module names)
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
    load_base(tarn_fake.arg(args, "--dit"))
    passes = int(tarn_fake.arg(args, "--max_train_epochs"))
    items = cached_items(tarn_fake.arg(args, "--dataset_config"))
    steps = int(sw.get("steps", passes * items))
    delay = float(sw.get("step-delay", "0"))
    out_dir = tarn_fake.arg(args, "--output_dir")
    print("INFO: training {} steps".format(steps), flush=True)
    err = sys.stderr
    postfix = ""
    for step in range(1, steps + 1):
        bar = "steps: {:3d}%|####      | {}/{} [00:01<00:02, 2.80it/s".format(step * 100 // steps, step, steps)
        err.write("\r" + bar + postfix + "]")
        postfix = ", avr_loss=" + ("nan" if "nan-loss" in sw else "{:.4f}".format(0.1 / step))
        err.write("\r" + bar + postfix + "]")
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
    for epoch in range(1, passes):
        with open(os.path.join(out_dir, "look-{:06d}.safetensors".format(epoch)), "wb") as f:
            f.write(lora_bytes())
    data = open(sw["lora"], "rb").read() if "lora" in sw else lora_bytes()
    with open(os.path.join(out_dir, "look.safetensors"), "wb") as f:
        f.write(data)
    print("INFO: saved look.safetensors", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
