"""Tarn's side of look training: one verb a run, progress as JSON lines in the events file.

python -E -s -P -u -X utf8 tarn_train.py <events file> <verb> <arguments...>
"""

import json
import os
import re
import subprocess
import sys
import threading
import time

W, H = 832, 480
FPS = 16
FRAMES = 33
CUT = 38.0
STILL = 0.2
VIDEO_EXT = (".webm", ".mp4", ".mov", ".mkv", ".avi", ".ogv", ".m4v", ".wmv")
PHOTO_EXT = (".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff")

# The captioning server's waits, in seconds.
HEALTH_TRIES = 240
HEALTH_TIMEOUT = 2
HEALTH_PAUSE = 1
ASK_TIMEOUT = 300
STOP_WAIT = 20

T5_NAMES = [
    (r"token_embd\.weight", r"token_embedding.weight"),
    (r"enc\.output_norm\.weight", r"norm.weight"),
    (r"enc\.blk\.(\d+)\.attn_norm\.weight", r"blocks.\1.norm1.weight"),
    (r"enc\.blk\.(\d+)\.attn_([qkvo])\.weight", r"blocks.\1.attn.\2.weight"),
    (r"enc\.blk\.(\d+)\.attn_rel_b\.weight", r"blocks.\1.pos_embedding.embedding.weight"),
    (r"enc\.blk\.(\d+)\.ffn_norm\.weight", r"blocks.\1.norm2.weight"),
    (r"enc\.blk\.(\d+)\.ffn_gate\.weight", r"blocks.\1.ffn.gate.0.weight"),
    (r"enc\.blk\.(\d+)\.ffn_up\.weight", r"blocks.\1.ffn.fc1.weight"),
    (r"enc\.blk\.(\d+)\.ffn_down\.weight", r"blocks.\1.ffn.fc2.weight"),
]

VIDEO_ASK = (
    "These are three frames, in order, from one 2-second video clip. Write a single caption for the clip as a "
    "text-to-video prompt: one or two plain sentences saying what is in it, what moves and how, the setting, the "
    "camera (still, panning, tracking, aerial, close-up) and the light. Describe only what you see. Do not mention "
    "frames, and do not use the words realistic, video, footage or clip."
)
PHOTO_ASK = (
    "Write a single caption for this picture as a text-to-image prompt: one or two plain sentences saying what is "
    "in it, the setting, the framing and the light. Describe only what you see, and do not use the words "
    "realistic, photo or photograph."
)

# The DiT's Conv3d patch embedding, and the safetensors header size past which a file is not read.
PATCH = "patch_embedding.weight"
PATCH_BIAS = "patch_embedding.bias"
HEADER_LIMIT = 100000000

STEP = re.compile(r"steps:\s*\d+%.*?(\d+)/(\d+)\s*\[[^\]]*?(?:avr_loss=([0-9.eE+-]+))?\]")

USAGE = """usage: tarn_train.py <events file> <verb> <arguments...>
  wan-base <dit gguf> <text encoder gguf> <dit out> <text encoder out>
      convert the base model to what the trainer reads
  prepare <list file> <output folder>
      cut the listed clips into training pieces and fit the photos (exit 3: nothing kept)
  caption <folder> <llama-server> <model gguf> <projector gguf>
      write a caption for every piece and photo that has none
  trainer <folder> <script> <script arguments...>
      run one of the trainer's scripts and follow its progress bar
events: fetch, start, step, note, error, exit
"""


class Events:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def emit(self, kind, **fields):
        fields["kind"] = kind
        fields["at"] = round(time.time(), 3)
        line = json.dumps(fields, default=str) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()

    def close(self):
        self._file.close()


def say(text):
    print(text, file=sys.stderr, flush=True)


# wan-base


def rename(name, rules):
    for pattern, target in rules:
        m = re.fullmatch(pattern, name)
        if m:
            return m.expand(target)
    return name


def patch_shape(shapes):
    """The patch embedding as the trainer's Conv3d declares it, [dim, in_dim, 1, 2, 2]: ggml keeps at
    most four dimensions, so the GGUF file holds it without the kernel's time axis of length 1."""
    shape = shapes.get(PATCH)
    if shape is None:
        raise ValueError("The base model has no {}.".format(PATCH))
    bias = shapes.get(PATCH_BIAS)
    elements = 1
    for d in shape:
        elements *= d
    if bias is None:
        raise ValueError("The base model's {} of shape {} comes without {}, which gives its width.".format(
            PATCH, shape, PATCH_BIAS))
    dim = 1
    for d in bias:
        dim *= d
    if dim == 0 or elements % (dim * 4):
        raise ValueError("The base model's {} of shape {} does not split into kernels of 1 x 2 x 2 for the {} "
                         "values of {}.".format(PATCH, shape, dim, PATCH_BIAS))
    return [dim, elements // (dim * 4), 1, 2, 2]


def gguf_to_safetensors(src, dst, dtype, rules, patch=False):
    import gguf
    import numpy as np
    import torch
    from safetensors.torch import save_file

    reader = gguf.GGUFReader(src)
    shapes = {t.name: [int(d) for d in reversed(list(t.shape))] for t in reader.tensors}
    if patch:
        shapes[PATCH] = patch_shape(shapes)
    out = {}
    for t in reader.tensors:
        data = np.asarray(gguf.dequantize(t.data, t.tensor_type), dtype=np.float32).reshape(shapes[t.name])
        out[rename(t.name, rules)] = torch.from_numpy(data).to(dtype)
    part = dst + ".part"
    save_file(out, part)
    os.replace(part, dst)
    say("{} tensors -> {}".format(len(out), dst))


def tensor_dims(path, name):
    """How many dimensions the safetensors file at `path` gives tensor `name`; None when the file or
    the tensor cannot be read."""
    import struct

    try:
        with open(path, "rb") as f:
            (size,) = struct.unpack("<Q", f.read(8))
            if size > HEADER_LIMIT:
                return None
            header = json.loads(f.read(size))
        return len(header[name]["shape"])
    except (OSError, ValueError, KeyError, TypeError, struct.error):
        return None


def wan_base(events, dit, t5, dit_out, t5_out):
    import torch

    # A DiT converted before the patch embedding had its five dimensions is made again.
    if tensor_dims(dit_out, PATCH) != 5:
        gguf_to_safetensors(dit, dit_out, torch.bfloat16, [], patch=True)
    events.emit("fetch", done=1, total=2)
    if not os.path.exists(t5_out):
        gguf_to_safetensors(t5, t5_out, torch.float8_e4m3fn, T5_NAMES)
    events.emit("fetch", done=2, total=2)
    return 0


# prepare


def stem_for(path, taken):
    name = os.path.basename(path)
    base = name[: name.rfind(".")] if "." in name else name
    stem = re.sub(r"[^A-Za-z0-9_-]+", "_", base)[:60] or "file"
    chosen, n = stem, 2
    while chosen in taken:
        chosen = "{}_{}".format(stem, n)
        n += 1
    taken.add(chosen)
    return chosen


def windows(duration):
    piece = FRAMES / FPS
    usable = duration - 1.0
    n = min(6, int(usable // (piece + 1.0)))
    if n <= 0:
        return [0.0] if duration >= piece else []
    gap = (usable - n * piece) / n
    return [0.5 + gap / 2 + i * (piece + gap) for i in range(n)]


def fit(picture):
    from PIL import Image

    w, h = picture.size
    if w / h > W / H:
        nw = round(h * W / H)
        box = ((w - nw) // 2, 0, (w - nw) // 2 + nw, h)
    else:
        nh = round(w * H / W)
        box = (0, (h - nh) // 2, w, (h - nh) // 2 + nh)
    return picture.crop(box).resize((W, H), Image.LANCZOS)


def pieces_of(path):
    import av

    with av.open(path) as container:
        stream = container.streams.video[0]
        if container.duration is not None:
            duration = container.duration / 1000000
        else:
            duration = float(stream.duration * stream.time_base)
        starts = windows(duration)
        pieces = [[] for _ in starts]
        if pieces:
            for frame in container.decode(stream):
                t = float(frame.time) if frame.time is not None else 0.0
                picture = None
                for start, frames in zip(starts, pieces):
                    while len(frames) < FRAMES and t + 0.000001 >= start + len(frames) / FPS:
                        if picture is None:
                            picture = fit(frame.to_image())
                        frames.append(picture)
                if all(len(f) == FRAMES for f in pieces):
                    break
    return [f for f in pieces if len(f) == FRAMES]


def changes(frames):
    import numpy as np

    small = [np.asarray(f.convert("L").resize((104, 60)), dtype=np.float64) for f in frames]
    return [float(np.mean(np.abs(a - b))) for a, b in zip(small, small[1:])]


def write_clip(frames, out):
    import av

    with av.open(out, "w") as container:
        stream = container.add_stream("libx264", rate=FPS)
        stream.width, stream.height, stream.pix_fmt = W, H, "yuv420p"
        stream.options = {"crf": "16", "preset": "slow"}
        for picture in frames:
            for packet in stream.encode(av.VideoFrame.from_image(picture)):
                container.mux(packet)
        for packet in stream.encode():
            container.mux(packet)


def prepare(events, list_file, out):
    with open(list_file, encoding="utf-8") as f:
        paths = [line.strip() for line in f]
    paths = [p for p in paths if p]
    for sub in ("videos", "images", "stills"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    kept = cut = still = photos = 0
    taken = set()
    for n, path in enumerate(paths):
        name = os.path.basename(path)
        ext = name[name.rfind("."):].lower() if "." in name else ""
        try:
            if ext in VIDEO_EXT:
                stem = stem_for(path, taken)
                for i, frames in enumerate(pieces_of(path)):
                    diffs = changes(frames)
                    if max(diffs) > CUT:
                        cut += 1
                    elif sum(diffs) / len(diffs) < STILL:
                        still += 1
                    else:
                        write_clip(frames, os.path.join(out, "videos", "{}_{}.mp4".format(stem, i)))
                        for k, index in enumerate((0, 16, 32)):
                            frames[index].save(os.path.join(out, "stills", "{}_{}_{}.jpg".format(stem, i, k)),
                                               quality=90)
                        kept += 1
            elif ext in PHOTO_EXT:
                from PIL import Image

                with Image.open(path) as picture:
                    fitted = fit(picture.convert("RGB"))
                stem = stem_for(path, taken)
                fitted.save(os.path.join(out, "images", stem + ".jpg"), quality=95)
                photos += 1
        except Exception as e:
            say("Passed over {}: {}: {}".format(path, type(e).__name__, e))
        events.emit("fetch", done=n + 1, total=len(paths))
    say("{} pieces kept ({} with a cut, {} too still left out); {} photos".format(kept, cut, still, photos))
    events.emit("note", text=json.dumps({"pieces": kept, "photos": photos}))
    return 0 if kept + photos > 0 else 3


# caption


def caption_jobs(folder):
    jobs = []
    videos = os.path.join(folder, "videos")
    images = os.path.join(folder, "images")
    if os.path.isdir(videos):
        for name in sorted(os.listdir(videos)):
            if name.endswith(".mp4"):
                stem = name[:-4]
                stills = [os.path.join(folder, "stills", "{}_{}.jpg".format(stem, k)) for k in range(3)]
                jobs.append((os.path.join(videos, stem + ".txt"), VIDEO_ASK, stills))
    if os.path.isdir(images):
        for name in sorted(os.listdir(images)):
            if name.endswith(".jpg"):
                jobs.append((os.path.join(images, name[:-4] + ".txt"), PHOTO_ASK, [os.path.join(images, name)]))
    return [j for j in jobs if not os.path.exists(j[0])]


def healthy(port):
    import urllib.error
    import urllib.request

    try:
        with urllib.request.urlopen("http://127.0.0.1:{}/health".format(port), timeout=HEALTH_TIMEOUT) as r:
            return r.status < 400
    except (urllib.error.URLError, OSError, ValueError):
        return False


def ask(port, question, pictures):
    import base64
    import urllib.request

    parts = [{"type": "text", "text": question}]
    for p in pictures:
        with open(p, "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
        parts.append({"type": "image_url", "image_url": {"url": "data:image/jpeg;base64," + data}})
    body = {"messages": [{"role": "user", "content": parts}], "temperature": 0.2, "max_tokens": 120}
    request = urllib.request.Request(
        "http://127.0.0.1:{}/v1/chat/completions".format(port),
        data=json.dumps(body).encode("utf-8"),
        headers={"Content-Type": "application/json"},
        method="POST",
    )
    with urllib.request.urlopen(request, timeout=ASK_TIMEOUT) as r:
        reply = json.loads(r.read().decode("utf-8"))
    text = " ".join(reply["choices"][0]["message"]["content"].split())
    return text.strip('"')


def caption(events, folder, server, model, projector):
    port = 8099 + os.getpid() % 500
    jobs = caption_jobs(folder)
    if not jobs:
        return 0
    child = subprocess.Popen(
        [server, "-m", model, "--mmproj", projector, "-ngl", "99", "-c", "8192", "--host", "127.0.0.1",
         "--port", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        for _ in range(HEALTH_TRIES):
            if healthy(port):
                # Another program could answer on this port: the pictures go only to our own server.
                if child.poll() is not None:
                    raise RuntimeError("The captioning model did not start (exit {})".format(child.returncode))
                break
            if child.poll() is not None:
                raise RuntimeError("The captioning model did not start (exit {})".format(child.returncode))
            time.sleep(HEALTH_PAUSE)
        for number, (out, question, pictures) in enumerate(jobs, 1):
            text = ask(port, question, pictures)
            with open(out, "w", encoding="utf-8") as f:
                f.write(text)
            events.emit("fetch", done=number, total=len(jobs))
    finally:
        child.terminate()
        try:
            child.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    return 0


# trainer


def trainer(events, folder, script, *args):
    env = dict(os.environ)
    env.pop("TQDM_DISABLE", None)
    child = subprocess.Popen(
        [sys.executable, "-u", os.path.join(folder, script)] + list(args),
        cwd=folder,
        env=env,
        stderr=subprocess.PIPE,
    )
    state = {"started": False, "step": None, "loss": None}

    def handle(raw):
        piece = raw.decode("utf-8", errors="replace")
        if piece.strip():
            sys.stderr.write(piece + "\n")
            sys.stderr.flush()
        m = STEP.search(piece)
        if not m:
            return
        step, total = int(m.group(1)), int(m.group(2))
        loss = None
        if m.group(3) is not None:
            try:
                loss = float(m.group(3))
            except ValueError:
                loss = None
            if loss is not None and loss != loss:
                loss = None
        if not state["started"]:
            state["started"] = True
            events.emit("start", total=total)
        # The trainer advances its bar before it shows the new step's loss, so the first redraw of a
        # step carries the loss of the one before: a step whose loss changes is reported again.
        if step != state["step"] or (loss is not None and loss != state["loss"]):
            events.emit("step", step=step, epoch=None, loss=loss)
            state["step"], state["loss"] = step, loss

    rest = b""
    while True:
        chunk = os.read(child.stderr.fileno(), 4096)
        if not chunk:
            break
        parts = re.split(rb"[\r\n]", rest + chunk)
        rest = parts.pop()
        for part in parts:
            handle(part)
    if rest:
        handle(rest)
    child.stderr.close()
    return child.wait()


VERBS = {"wan-base": (wan_base, 4, 4), "prepare": (prepare, 2, 2), "caption": (caption, 4, 4),
         "trainer": (trainer, 2, None)}


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(USAGE)
        return 2
    events = Events(argv[0])
    verb, rest = argv[1], argv[2:]
    code = 1
    try:
        known = VERBS.get(verb)
        if known and len(rest) >= known[1] and (known[2] is None or len(rest) <= known[2]):
            code = known[0](events, *rest)
        else:
            sys.stderr.write(USAGE)
            code = 2
    except KeyboardInterrupt:
        code = 130
    except BaseException as e:
        events.emit("error", text="{}: {}".format(type(e).__name__, e))
        raise
    finally:
        events.emit("exit", code=code)
        events.close()
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
