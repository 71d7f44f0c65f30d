#!/usr/bin/env python3
"""Stand-in for the sd program in its video mode (-M vid_gen) and its picture mode (-M img_gen).

Takes the real command line, prints output shaped like the engine's (colours, level tags, bars
redrawn with CR, a second high-noise pass) and writes a real MJPEG AVI, or a PNG of -W x -H, with
ffmpeg. Both modes keep every switch below except sage-refuse and sage-partial, which are video only.
Any option it does not know is refused as the engine refuses it: "error: unknown argument: <option>"
on stderr, the whole usage text on stdout, exit 1.

Misbehaviour is switched on through FAKE_SD, a comma-separated list read only by this program:
  exit=N          print a failure and exit with N after loading
  crash           end by SIGSEGV after loading
  no-output       finish normally (exit 0) without writing the output
  hang            write a partial output (a clip or a PNG), then sleep for ever
  grandchildren=N start N sleeping children, each with a sleeping child of its own
  ignore-term     ignore SIGTERM (this process and its children)
  flood=N         print N extra lines while sampling
  sage-refuse     refuse --sage-attn with a SageAttention message after loading
  sage-partial    the same, after writing a partial clip
  sage-unknown    know no --sage-attn, as a build without SageAttention: it is an unknown argument
  pidfile=PATH    append this process's id and every child's id to PATH
  step-delay=S    seconds per sampling step (default 0.002)
"""
import os
import signal
import subprocess
import sys
import time

VALUE_OPTIONS = {
    "-M", "--mode", "--diffusion-model", "-m", "--model", "-p", "--prompt", "-n", "--negative-prompt",
    "-W", "--width", "-H", "--height", "--video-frames", "--fps", "--steps", "--cfg-scale", "-s",
    "--seed", "--sampling-method", "-o", "--output", "--flow-shift", "--t5xxl", "--vae",
    "--high-noise-diffusion-model", "--high-noise-steps", "--high-noise-cfg-scale",
    "--high-noise-sampling-method", "--vae-tile-overlap", "--cache-mode", "--backend", "-t",
    "--threads", "--type", "--scheduler", "--clip_l", "--llm", "--rng",
}
FLAG_OPTIONS = {
    "--offload-to-cpu", "--diffusion-fa", "--vae-tiling", "--sage-attn", "--vae-on-cpu",
    "--clip-on-cpu", "--color", "-v", "--verbose",
}

GREEN, YELLOW, RED, RESET = "\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[0m"


def switches():
    out = {}
    for item in os.environ.get("FAKE_SD", "").split(","):
        item = item.strip()
        if not item:
            continue
        key, _, value = item.partition("=")
        out[key] = value
    return out


def say(level, text, stream=sys.stdout):
    colour = {"INFO": GREEN, "WARN": YELLOW, "ERROR": RED}.get(level, "")
    stream.write(f"{colour}[{level:<5}]{RESET} stable-diffusion.cpp:{len(text) % 900 + 100} - {text}\n")
    stream.flush()


def fail(text, code=1):
    say("ERROR", text, sys.stderr)
    sys.exit(code)


def usage(known_flags):
    # As long as the engine's own (well over the 15 lines an error carries), one option a line.
    lines = ["usage: sd-cli [options]", "", "options:"]
    lines += [f"  {o} <value>" for o in sorted(VALUE_OPTIONS)]
    lines += [f"  {o}" for o in sorted(known_flags)]
    return "\n".join(lines) + "\n"


def parse(argv, sw):
    opts, flags = {}, set()
    known_flags = FLAG_OPTIONS - ({"--sage-attn"} if "sage-unknown" in sw else set())
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in VALUE_OPTIONS:
            if i + 1 >= len(argv):
                fail(f"error: the argument for {a} is missing")
            opts[a] = argv[i + 1]
            i += 2
        elif a in known_flags:
            flags.add(a)
            i += 1
        else:
            sys.stderr.write(f"error: unknown argument: {a}\n")
            sys.stderr.flush()
            sys.stdout.write(usage(known_flags))
            sys.stdout.flush()
            sys.exit(1)
    return opts, flags


def number(opts, key, default, kind=int):
    try:
        return kind(opts.get(key, default))
    except ValueError:
        fail(f"error: invalid value for {key}: {opts[key]}")


def sampling_bar(done, total, width=50):
    filled = width * done // total if total else width
    head = ">" if filled < width else ""
    body = "=" * filled + head
    return f"  |{body:<{width}}| {done}/{total} - 0.01s/it"


def draw_pass(total, delay, flood):
    # Redrawn with a CR before each state, ended with LF, as the engine's own bar does.
    for done in range(1, total + 1):
        time.sleep(delay)
        sys.stdout.write("\r" + sampling_bar(done, total))
        sys.stdout.flush()
        for k in range(flood // max(total, 1)):
            sys.stdout.write(f"\n{GREEN}[DEBUG]{RESET} ggml_extend.hpp:1024 - flood line {done}.{k} " + "x" * 60)
        if flood:
            sys.stdout.write("\n")
    sys.stdout.write("\n")
    sys.stdout.flush()


def start_children(count, pidfile, ignore_term):
    children = []
    listed = line_count(pidfile)
    pre = (lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN)) if ignore_term else None
    for _ in range(count):
        script = "sleep 1000 & echo $! >> \"$1\"; wait" if pidfile else "sleep 1000 & wait"
        child = subprocess.Popen(["sh", "-c", script, "sh", pidfile or "/dev/null"], preexec_fn=pre)
        children.append(child)
        if pidfile:
            with open(pidfile, "a") as f:
                f.write(f"{child.pid}\n")
    # Each shell writes down its own sleeper; wait for them, so the file holds the whole tree.
    deadline = time.monotonic() + 30
    while pidfile and line_count(pidfile) < listed + 2 * count and time.monotonic() < deadline:
        time.sleep(0.01)
    return children


def line_count(path):
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except (OSError, TypeError):
        return 0


def make_picture(opts, sw):
    model = opts.get("--diffusion-model", opts.get("-m"))
    output = opts.get("-o", opts.get("--output"))
    if not model or not output or "-p" not in opts:
        fail("error: the following arguments are required: --diffusion-model or -m, -p, -o")
    width, height = number(opts, "-W", 512), number(opts, "-H", 512)
    steps = number(opts, "--steps", 20)
    number(opts, "--cfg-scale", 7.0, float)
    number(opts, "-s", 42)
    delay = float(sw.get("step-delay", "0.002"))

    say("INFO", f"loading model from '{model}'")
    if not os.path.isfile(model):
        fail(f"failed to load model from '{model}'")
    for side in ("--vae", "--llm"):
        if side in opts and not os.path.isfile(opts[side]):
            fail(f"failed to load {side[2:]} from '{opts[side]}'")
    say("WARN", "this line goes to the error stream", sys.stderr)
    children = start_children(int(sw.get("grandchildren", "0") or 0), sw.get("pidfile"), "ignore-term" in sw)

    if "hang" in sw:
        with open(output, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        say("INFO", "waiting for the card")
        while True:
            time.sleep(1)
    if "exit" in sw:
        say("ERROR", "out of memory while allocating the compute buffer", sys.stderr)
        sys.exit(int(sw["exit"]))

    say("INFO", f"sampling {width}x{height} for {steps} steps")
    draw_pass(steps, delay, int(sw.get("flood", "0") or 0))
    say("INFO", "decode_first_stage completed, taking 0.20s")
    if "no-output" not in sw:
        done = subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             f"testsrc=size={width}x{height}:rate=1", "-frames:v", "1", "-c:v", "png", "-f", "image2", output])
        if done.returncode != 0:
            fail("failed to save the picture")
        say("INFO", f"save result to '{output}'")
    for child in children:
        child.kill()
    return 0


def main():
    sw = switches()
    if "ignore-term" in sw:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if sw.get("pidfile"):
        with open(sw["pidfile"], "a") as f:
            f.write(f"{os.getpid()}\n")

    opts, flags = parse(sys.argv[1:], sw)
    mode = opts.get("-M", opts.get("--mode", "img_gen"))
    if mode == "img_gen":
        return make_picture(opts, sw)
    if mode != "vid_gen":
        fail(f"error: this stand-in makes videos and pictures, not {mode}")
    model = opts.get("--diffusion-model")
    output = opts.get("-o", opts.get("--output"))
    if not model or not output or "-p" not in opts:
        fail("error: the following arguments are required: --diffusion-model, -p, -o")
    width, height = number(opts, "-W", 512), number(opts, "-H", 512)
    frames, fps = number(opts, "--video-frames", 1), number(opts, "--fps", 16)
    steps = number(opts, "--steps", 20)
    number(opts, "--cfg-scale", 7.0, float)
    high_noise = opts.get("--high-noise-diffusion-model")
    high_steps = number(opts, "--high-noise-steps", -1) if high_noise else -1
    delay = float(sw.get("step-delay", "0.002"))
    flood = int(sw.get("flood", "0") or 0)

    say("INFO", f"loading diffusion model from '{model}'")
    if not os.path.isfile(model):
        fail(f"failed to load diffusion model from '{model}'")
    for side in ("--t5xxl", "--vae"):
        if side in opts and not os.path.isfile(opts[side]):
            fail(f"failed to load {side[2:]} from '{opts[side]}'")
    if "--sage-attn" in flags and "sage-partial" in sw:
        with open(output, "wb") as f:
            f.write(b"RIFF\0\0\0\0AVI ")
        fail("SageAttention requires a card of compute capability 8.0 or newer")
    if "--sage-attn" in flags and "sage-refuse" in sw:
        fail("SageAttention is unavailable: this build was made without its kernels")

    # A tensor loading bar: drawn with '#', each state ended by CR, the last by LF.
    for done in range(25, 101, 25):
        sys.stdout.write(f"  |{'#' * (done // 5):<20}| {done}/100 - 400.00it/s\r")
        sys.stdout.flush()
    sys.stdout.write("\n")
    sys.stdout.write("[INFO ]\n")
    say("INFO", "total params memory size = 1234.56MB (VRAM 1234.56MB, RAM 0.00MB)")
    say("INFO", "loading model from '%s' completed, taking 0.42s" % model)

    children = start_children(int(sw.get("grandchildren", "0") or 0), sw.get("pidfile"), "ignore-term" in sw)

    if "hang" in sw:
        # A partial clip, as a run stopped halfway leaves one.
        with open(output, "wb") as f:
            f.write(b"RIFF\0\0\0\0AVI ")
        say("INFO", "waiting for the card")
        while True:
            time.sleep(1)
    if "exit" in sw:
        for k in range(20):
            say("WARN", f"tensor {k} has an unexpected shape")
        say("ERROR", "out of memory while allocating the compute buffer")
        sys.exit(int(sw["exit"]))
    if "crash" in sw:
        os.kill(os.getpid(), signal.SIGSEGV)

    say("INFO", "get_learned_condition completed, taking 31 ms")
    say("INFO", f"generating {frames} frames of {width}x{height}")
    if high_noise and high_steps > 0:
        say("INFO", f"sampling with the high-noise model for {high_steps} steps")
        draw_pass(high_steps, delay, flood)
    draw_pass(steps, delay, flood)
    say("INFO", "sampling completed, taking 1.23s")
    say("INFO", "generating latent video completed, taking 1.30s")
    say("INFO", "decode_first_stage completed, taking 0.80s")

    if "no-output" not in sw:
        fmt_args = [] if output.lower().endswith(".avi") else ["-f", "avi"]
        done = subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             f"testsrc=size={width}x{height}:rate={fps}", "-frames:v", str(frames),
             "-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p"] + fmt_args + [output])
        if done.returncode != 0:
            fail("failed to save the video")
        say("INFO", f"save result to '{output}'")
    say("INFO", "generate_video completed, taking 2.50s")
    for child in children:
        child.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
