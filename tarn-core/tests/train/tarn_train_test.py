"""The bridge script, run with its own command line and imported as a module.

usage: tarn_train_test.py <path of tarn_train.py>
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src",
                                                                 "train", "tarn_train.py")
spec = importlib.util.spec_from_file_location("tarn_train", SCRIPT)
tt = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tt)

PYTHON = sys.executable
FAKES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "fakes"))
PYMODS = os.path.join(FAKES, "pymods")
LLAMA = os.path.join(FAKES, "llama-server")


def have(module):
    return importlib.util.find_spec(module) is not None


def run(events, *words, env=None):
    args = [PYTHON, "-E", "-s", "-P", "-u", "-X", "utf8", SCRIPT]
    if events is not None:
        args.append(events)
    p = subprocess.run(args + list(words), capture_output=True, text=True, env=env, timeout=120)
    return p.returncode, p.stderr


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w", **({} if isinstance(data, bytes) else {"encoding": "utf-8"})) as f:
        f.write(data)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.events = os.path.join(self.dir, "events.jsonl")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def events_writer(self):
        ev = tt.Events(self.events)
        self.addCleanup(ev.close)
        return ev

    def kinds(self):
        return [json.loads(line)["kind"] for line in lines(self.events)]


class CommandLine(Base):
    def test_exit_codes_and_the_last_event(self):
        broken = os.path.join(self.dir, "missing.txt")
        cases = [
            ("unknown verb", ["paint"], 2),
            ("trainer with only a folder", ["trainer", self.dir], 2),
            ("prepare with three arguments", ["prepare", "a", "b", "c"], 2),
            ("an exception", ["prepare", broken, self.dir], 1),
        ]
        for why, words, code in cases:
            with self.subTest(why):
                if os.path.exists(self.events):
                    os.remove(self.events)
                got, err = run(self.events, *words)
                self.assertEqual(got, code)
                rows = [json.loads(line) for line in lines(self.events)]
                self.assertEqual(rows[-1]["kind"], "exit")
                self.assertEqual(rows[-1]["code"], code)
                self.assertEqual(list(rows[-1]), ["code", "kind", "at"])
                if code == 2:
                    self.assertIn("usage:", err)
                if code == 1:
                    self.assertEqual(rows[0]["kind"], "error")
                    self.assertTrue(rows[0]["text"].startswith("FileNotFoundError: "), rows[0]["text"])
                    self.assertIn("Traceback", err)

    def test_too_few_arguments_write_no_events(self):
        for words in ([], ["paint"]):
            with self.subTest(words=words):
                if words:
                    got, err = run(None, os.path.join(self.dir, "e.jsonl"))
                else:
                    got, err = run(None)
                self.assertEqual(got, 2)
                self.assertIn("usage:", err)
        self.assertEqual(os.listdir(self.dir), [])

    def test_interruption_is_130(self):
        original = tt.VERBS["prepare"]

        def interrupted(events, *args):
            raise KeyboardInterrupt

        tt.VERBS["prepare"] = (interrupted, 2, 2)
        try:
            self.assertEqual(tt.main([self.events, "prepare", "a", "b"]), 130)
        finally:
            tt.VERBS["prepare"] = original
        self.assertEqual(self.kinds(), ["exit"])
        self.assertEqual(json.loads(lines(self.events)[0])["code"], 130)

    def test_event_lines(self):
        ev = self.events_writer()
        ev.emit("step", step=3, epoch=None, loss=None)
        ev.emit("note", text="caf\u00e9 {}".format(object.__name__))
        with open(self.events, "rb") as f:
            raw = f.read()
        self.assertTrue(raw.isascii())
        first = raw.decode().splitlines()[0]
        self.assertRegex(first, r'^\{"step": 3, "epoch": null, "loss": null, "kind": "step", "at": \d+(\.\d{1,3})?\}$')


class Prepare(Base):
    def test_windows(self):
        cases = [(2.0, []), (2.0625, [0.0]), (4.0624, [0.0]), (4.0625, [1.0]), (10.0, [1.71875, 6.21875])]
        for duration, starts in cases:
            with self.subTest(duration=duration):
                self.assertEqual(tt.windows(duration), starts)
        self.assertEqual(len(tt.windows(19.375)), 6)
        self.assertEqual(len(tt.windows(19.37)), 5)
        self.assertEqual(len(tt.windows(600.0)), 6)

    def test_stems_collide_into_numbers(self):
        cases = [
            (["beach trip.mp4", "beach-trip.mov"], ["beach_trip", "beach-trip"]),
            (["a b.mp4", "a!b.mp4", "a  b.jpg"], ["a_b", "a_b_2", "a_b_3"]),
            (["!!!.mp4", "noext"], ["_", "noext"]),
            ([".mp4"], ["file"]),
            (["x" * 80 + ".mp4"], ["x" * 60]),
        ]
        for names, want in cases:
            with self.subTest(names=names):
                taken = set()
                self.assertEqual([tt.stem_for(os.path.join("/in", n), taken) for n in names], want)

    def test_fit_crops_the_middle(self):
        from PIL import Image

        # Left half red, right half blue: a wide picture keeps its middle, so both colours stay.
        wide = Image.new("RGB", (2000, 480), "red")
        wide.paste(Image.new("RGB", (1000, 480), "blue"), (1000, 0))
        got = tt.fit(wide)
        self.assertEqual(got.size, (832, 480))
        self.assertEqual(got.getpixel((10, 240))[0] > 200, True)
        self.assertEqual(got.getpixel((820, 240))[2] > 200, True)
        tall = Image.new("RGB", (100, 1000), "green")
        self.assertEqual(tt.fit(tall).size, (832, 480))

    def test_photos_and_ignored_files(self):
        from PIL import Image

        photo = os.path.join(self.dir, "Sun Set.PNG")
        Image.new("RGB", (1000, 600), (200, 100, 50)).save(photo)
        text = os.path.join(self.dir, "notes.txt")
        write(text, "hello")
        broken = os.path.join(self.dir, "broken.jpg")
        write(broken, b"not a jpeg")
        listing = os.path.join(self.dir, "inputs.txt")
        write(listing, "\n  {}  \n{}\n\n{}\n".format(photo, text, broken))
        out = os.path.join(self.dir, "data")
        code, err = run(self.events, "prepare", listing, out)
        self.assertEqual(code, 0, err)
        rows = [json.loads(line) for line in lines(self.events)]
        self.assertEqual([(r["kind"], r.get("done")) for r in rows],
                         [("fetch", 1), ("fetch", 2), ("fetch", 3), ("note", None), ("exit", None)])
        self.assertEqual(rows[3]["text"], '{"pieces": 0, "photos": 1}')
        self.assertIn("Passed over {}: ".format(broken), err)
        with Image.open(os.path.join(out, "images", "Sun_Set.jpg")) as got:
            self.assertEqual(got.size, (832, 480))

    def test_nothing_kept_is_3(self):
        listing = os.path.join(self.dir, "inputs.txt")
        write(listing, os.path.join(self.dir, "gone.mp4") + "\n")
        code, err = run(self.events, "prepare", listing, os.path.join(self.dir, "data"))
        self.assertEqual(code, 3)
        self.assertIn("0 pieces kept (0 with a cut, 0 too still left out); 0 photos", err)


@unittest.skipUnless(have("av") and shutil.which("ffmpeg") and shutil.which("ffprobe"), "needs PyAV and ffmpeg")
class Clips(Base):
    def clip(self, name, source, seconds, fps=16):
        path = os.path.join(self.dir, name)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", str(seconds), "-r",
                        str(fps), "-pix_fmt", "yuv420p", path], check=True)
        return path

    def probe(self, path):
        p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,pix_fmt,r_frame_rate,nb_read_frames", "-of", "json",
                            path], capture_output=True, text=True, check=True)
        return json.loads(p.stdout)["streams"][0]

    def test_pieces_cuts_and_stills(self):
        moving = "testsrc2=size=640x360:rate={}"
        cases = [
            ("steady 10 s at 16 fps", self.clip("steady.mp4", moving.format(16), 10), 2, 0, 0),
            ("10 fps repeats frames", self.clip("slow.mp4", moving.format(10), 3, fps=10), 1, 0, 0),
            ("60 fps skips frames", self.clip("fast.mkv", moving.format(60), 3, fps=60), 1, 0, 0),
            ("a still", self.clip("still.mp4", "color=c=gray:size=640x360:rate=16", 3), 0, 0, 1),
        ]
        # A hard cut from black to white in the middle of the only piece.
        black = self.clip("black.mp4", "color=c=black:size=640x360:rate=16", 1.5)
        white = self.clip("white.mp4", "color=c=white:size=640x360:rate=16", 1.5)
        cut = os.path.join(self.dir, "cut.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", black, "-i", white, "-filter_complex",
                        "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]", "-pix_fmt", "yuv420p", cut], check=True)
        cases.append(("a hard cut", cut, 0, 1, 0))
        for why, path, kept, cuts, stills in cases:
            with self.subTest(why):
                out = os.path.join(self.dir, "out-" + os.path.basename(path))
                listing = os.path.join(self.dir, "list.txt")
                write(listing, path + "\n")
                code, err = run(self.events, "prepare", listing, out)
                self.assertIn("{} pieces kept ({} with a cut, {} too still left out)".format(kept, cuts, stills), err)
                self.assertEqual(code, 0 if kept else 3)
                videos = sorted(os.listdir(os.path.join(out, "videos")))
                self.assertEqual(len(videos), kept)
                for name in videos:
                    got = self.probe(os.path.join(out, "videos", name))
                    self.assertEqual((got["codec_name"], got["width"], got["height"], got["pix_fmt"],
                                      got["r_frame_rate"], got["nb_read_frames"]),
                                     ("h264", 832, 480, "yuv420p", "16/1", "33"))
                    stem = name[:-4]
                    for k in range(3):
                        self.assertTrue(os.path.exists(os.path.join(out, "stills", "{}_{}.jpg".format(stem, k))))


class Caption(Base):
    """The caption verb against the chat engine's stand-in, tests/fakes/llama-server."""

    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.dir, "record")
        os.makedirs(self.record)
        self.data = os.path.join(self.dir, "data")
        for sub in ("videos", "stills", "images"):
            os.makedirs(os.path.join(self.data, sub))
        write(os.path.join(self.data, "videos", "a_0.mp4"), b"clip")
        for k in range(3):
            write(os.path.join(self.data, "stills", "a_0_{}.jpg".format(k)), bytes([k]))
        write(os.path.join(self.data, "images", "p.jpg"), b"photo")
        write(os.path.join(self.data, "images", "q.JPG"), b"not listed")

    def switches(self, **more):
        return json.dumps(dict(record=self.record, **more))

    def caption(self, **more):
        env = dict(os.environ, FAKE_LLAMA_SERVER=self.switches(**more))
        return run(self.events, "caption", self.data, LLAMA, "model.gguf", "proj.gguf", env=env)

    def in_process(self, **more):
        """caption() called in this process, so its module-level waits can be shortened."""
        os.environ["FAKE_LLAMA_SERVER"] = self.switches(**more)
        self.addCleanup(os.environ.pop, "FAKE_LLAMA_SERVER")
        ev = self.events_writer()
        return tt.caption(ev, self.data, LLAMA, "m", "p")

    def requests(self, method):
        return [json.loads(line) for line in lines(os.path.join(self.record, "requests.jsonl"))
                if json.loads(line)["method"] == method]

    def server_pid(self):
        return int(read(os.path.join(self.record, "pid")))

    def assert_gone(self, pid):
        # The caption verb has waited for its server, so no zombie is left to find.
        self.assertFalse(os.path.exists("/proc/{}".format(pid)), "the captioning server is still there")

    def clear(self):
        for name in ("videos/a_0.txt", "images/p.txt"):
            path = os.path.join(self.data, name)
            if os.path.exists(path):
                os.remove(path)
        shutil.rmtree(self.record)
        os.makedirs(self.record)
        if os.path.exists(self.events):
            os.remove(self.events)

    def test_captions_every_piece_and_photo(self):
        for why, more, health_gets in (("ready at once", {}, 1), ("503 while it loads, then 200",
                                                                   {"slow_start_ms": 1500}, 2)):
            with self.subTest(why):
                self.clear()
                code, err = self.caption(**more)
                self.assertEqual(code, 0, err)
                for name in ("videos/a_0.txt", "images/p.txt"):
                    self.assertEqual(read(os.path.join(self.data, name)), "A calm sea at dusk")
                args = json.loads(read(os.path.join(self.record, "args.json")))
                self.assertEqual(args[:8], ["-m", "model.gguf", "--mmproj", "proj.gguf", "-ngl", "99", "-c", "8192"])
                self.assertEqual(args[8:11], ["--host", "127.0.0.1", "--port"])
                self.assertTrue(8099 <= int(args[11]) <= 8598)
                self.assertGreaterEqual(len(self.requests("GET")), health_gets)
                posts = self.requests("POST")
                self.assertEqual([(p["path"], p["type"]) for p in posts], [("/v1/chat/completions", "application/json")] * 2)
                video, photo = (json.loads(p["body"]) for p in posts)
                self.assertEqual((video["temperature"], video["max_tokens"]), (0.2, 120))
                parts = video["messages"][0]["content"]
                self.assertEqual(parts[0], {"type": "text", "text": tt.VIDEO_ASK})
                self.assertEqual([p["image_url"]["url"] for p in parts[1:]],
                                 ["data:image/jpeg;base64," + b for b in ("AA==", "AQ==", "Ag==")])
                self.assertEqual(photo["messages"][0]["content"][0]["text"], tt.PHOTO_ASK)
                self.assertEqual(photo["messages"][0]["content"][1]["image_url"]["url"],
                                 "data:image/jpeg;base64,cGhvdG8=")
                self.assertEqual(self.kinds(), ["fetch", "fetch", "exit"])
                self.assert_gone(self.server_pid())

    def test_already_captioned_starts_no_server(self):
        write(os.path.join(self.data, "videos", "a_0.txt"), "mine")
        write(os.path.join(self.data, "images", "p.txt"), "mine too")
        code, _ = self.caption()
        self.assertEqual(code, 0)
        self.assertEqual(os.listdir(self.record), [])
        self.assertEqual(self.kinds(), ["exit"])
        self.assertEqual(read(os.path.join(self.data, "videos", "a_0.txt")), "mine")

    def test_failures_stop_the_server(self):
        cases = [
            ("a server that dies early", {"exit": 2}, "RuntimeError: The captioning model did not start (exit 1)"),
            ("a failed answer", {"http_status": [500, "the model fell over"]}, "HTTPError: HTTP Error 500: "),
        ]
        for why, more, error in cases:
            with self.subTest(why):
                self.clear()
                code, err = self.caption(**more)
                self.assertEqual(code, 1, err)
                rows = [json.loads(line) for line in lines(self.events)]
                self.assertTrue(rows[0]["text"].startswith(error), rows[0]["text"])
                self.assertEqual(rows[-1]["kind"], "exit")
                self.assertFalse(os.path.exists(os.path.join(self.data, "videos", "a_0.txt")))
                self.assert_gone(self.server_pid())

    def test_a_server_deaf_to_sigterm_is_killed(self):
        tt.STOP_WAIT = 0.5
        try:
            self.assertEqual(self.in_process(ignore_sigterm=True), 0)
        finally:
            tt.STOP_WAIT = 20
        self.assertEqual(len(self.requests("POST")), 2)
        self.assert_gone(self.server_pid())

    def test_pictures_go_only_to_its_own_server(self):
        # Something else already answers on the port; the server started here ends at once.
        import http.server
        import threading

        port = 8099 + os.getpid() % 500

        class Other(http.server.BaseHTTPRequestHandler):
            seen = []

            def log_message(self, *a):
                pass

            def do_GET(self):
                self.send_response(200)
                self.end_headers()

            def do_POST(self):
                Other.seen.append(self.path)
                self.send_response(500)
                self.end_headers()

        other = http.server.HTTPServer(("127.0.0.1", port), Other)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        tt.HEALTH_PAUSE = 0.05
        real_healthy = tt.healthy
        real_popen = tt.subprocess.Popen
        started = []

        def popen_kept(*a, **k):
            started.append(real_popen(*a, **k))
            return started[-1]

        def healthy_once_dead(p):
            # Health answers only once the stand-in has exited, however slow a loaded machine is.
            for child in started:
                child.wait(timeout=60)
            return real_healthy(p)

        try:
            tt.subprocess.Popen = popen_kept
            tt.healthy = healthy_once_dead
            with self.assertRaisesRegex(RuntimeError, r"^The captioning model did not start \(exit 1\)$"):
                self.in_process(exit=1)
        finally:
            tt.healthy = real_healthy
            tt.subprocess.Popen = real_popen
            tt.HEALTH_PAUSE = 1
            other.shutdown()
            other.server_close()
        self.assertEqual(Other.seen, [])


FAKE_TRAINER = textwrap.dedent('''\
    import os, sys
    err = sys.stderr
    print("env TQDM_DISABLE=" + str(os.environ.get("TQDM_DISABLE")), flush=True)
    for step in (84, 84, 84):
        err.write("\\rsteps:  42%|####      | {}/200 [00:30<00:41, 2.80it/s]".format(step))
        err.flush()
    for _ in range(7):
        err.write("\\rsteps:  42%|####      | 84/200 [00:30<00:41, 2.80it/s, avr_loss=0.0403]")
        err.flush()
    err.write("\\rsteps:  43%|####      | 85/200 [00:31<00:40, 2.80it/s, avr_loss=nan]")
    err.write("\\rsteps:  43%|####      | 86/200 [00:31<00:40, 2.80it/s, avr_loss=1e-3]\\n")
    err.buffer.write(b"bad \\xff byte\\n")
    err.write("last words without a line end")
    sys.exit(int(sys.argv[1]))
''')


# musubi-tuner's order: update(1) redraws the bar at the new step with the postfix it still has (the
# step before's loss), then set_postfix redraws it with this step's loss; a loss may repeat.
MUSUBI_ORDER = textwrap.dedent('''\
    import sys
    err = sys.stderr
    losses = {1: "0.25", 2: "0.125", 3: "0.125", 4: "0.0625"}
    bar = "\\rsteps: {:3d}%|####      | {}/4 [00:01<00:02, 2.80it/s{}]"
    for step in range(1, 5):
        before = ", avr_loss=" + losses[step - 1] if step > 1 else ""
        err.write(bar.format(step * 25, step, before))
        err.write(bar.format(step * 25, step, ", avr_loss=" + losses[step]))
        err.flush()
    err.write("\\n")
''')


class Trainer(Base):
    def trainer_rows(self, source, *args, env=None):
        write(os.path.join(self.dir, "train.py"), source)
        if os.path.exists(self.events):
            os.remove(self.events)
        p = subprocess.run([PYTHON, "-u", SCRIPT, self.events, "trainer", self.dir, "train.py"] + list(args),
                           capture_output=True, env=env, timeout=60)
        return p, [json.loads(line) for line in lines(self.events)]

    def test_each_step_keeps_its_own_loss(self):
        p, rows = self.trainer_rows(MUSUBI_ORDER)
        self.assertEqual(p.returncode, 0, p.stderr)
        steps = [(r["step"], r["loss"]) for r in rows if r["kind"] == "step"]
        # What the run keeps for a step is the last loss reported with it.
        kept = {}
        for step, loss in steps:
            kept[step] = loss
        self.assertEqual(kept, {1: 0.25, 2: 0.125, 3: 0.125, 4: 0.0625})
        self.assertEqual(steps, [(1, None), (1, 0.25), (2, 0.25), (2, 0.125), (3, 0.125), (4, 0.125), (4, 0.0625)])

    def test_redraws_become_steps(self):
        env = dict(os.environ, TQDM_DISABLE="1")
        for exit_code in (0, 3):
            with self.subTest(exit=exit_code):
                p, rows = self.trainer_rows(FAKE_TRAINER, str(exit_code), env=env)
                self.assertEqual(p.returncode, exit_code)
                self.assertIn(b"env TQDM_DISABLE=None", p.stdout)
                self.assertEqual([(r["kind"], r.get("step"), r.get("loss")) for r in rows],
                                 [("start", None, None), ("step", 84, None), ("step", 84, 0.0403),
                                  ("step", 85, None), ("step", 86, 0.001), ("exit", None, None)])
                self.assertEqual(rows[0]["total"], 200)
                self.assertEqual(list(rows[1]), ["step", "epoch", "loss", "kind", "at"])
                err = p.stderr.decode("utf-8").splitlines()
                self.assertEqual(err.count("steps:  42%|####      | 84/200 [00:30<00:41, 2.80it/s]"), 3)
                self.assertIn("bad \ufffd byte", err)
                self.assertEqual(err[-1], "last words without a line end")

    def test_step_pattern(self):
        cases = [
            ("steps:  42%|####      | 84/200 [00:30<00:41, 2.80it/s, avr_loss=0.0403]", ("84", "200", "0.0403")),
            ("steps:  42%|####      | 84/200 [00:30<00:41, 2.80it/s]", ("84", "200", None)),
            ("epoch 1/3 steps: 5% 10/200 [x]", ("10", "200", None)),
            ("steps:  42% 84/200 without a bracket", None),
            ("loading 3/4 [shards]", None),
        ]
        for text, want in cases:
            with self.subTest(text):
                m = tt.STEP.search(text)
                self.assertEqual(m.groups() if m else None, want)


def safetensors_file(path):
    import struct

    with open(path, "rb") as f:
        raw = f.read()
    (size,) = struct.unpack_from("<Q", raw)
    header = json.loads(raw[8:8 + size])
    body = raw[8 + size:]
    return {name: (row["dtype"], row["shape"], body[row["data_offsets"][0]:row["data_offsets"][1]])
            for name, row in header.items()}


@unittest.skipUnless(have("numpy"), "needs NumPy")
class WanBase(Base):
    """wan-base over the stand-in torch, gguf and safetensors modules."""

    def setUp(self):
        super().setUp()
        sys.path.insert(0, PYMODS)
        self.addCleanup(sys.path.remove, PYMODS)
        import gguf

        self.gguf = gguf
        self.dit, self.t5 = os.path.join(self.dir, "dit.gguf"), os.path.join(self.dir, "t5.gguf")
        self.dit_out, self.t5_out = os.path.join(self.dir, "dit.safetensors"), os.path.join(self.dir, "t5.safetensors")
        # bfloat16 rounds to nearest with ties to even: 1 + 2^-8 goes down, 1 + 3 * 2^-8 up.
        gguf.write_tiny(self.dit, {"blocks.0.w": ([3, 2], [0.5, 1.0, -2.0, 3.0, 1.00390625, 1.01171875]),
                                   "enc.blk.0.ffn_up.weight": ([1], [1.0]),
                                   # ggml's four dimensions, fastest first: 2 x 2 kernels, 3 inputs, 2 outputs.
                                   "patch_embedding.weight": ([2, 2, 3, 2], [float(i) for i in range(24)]),
                                   "patch_embedding.bias": ([2], [0.5, -0.5])})
        gguf.write_tiny(self.t5, {"token_embd.weight": ([2, 2], [0.5, -1.0, 2.0, 448.0]),
                                  "enc.blk.3.attn_q.weight": ([1], [0.5]),
                                  "enc.blk.3.attn_qq.weight": ([1], [0.5])})

    def convert(self):
        ev = tt.Events(self.events)
        try:
            return tt.wan_base(ev, self.dit, self.t5, self.dit_out, self.t5_out)
        finally:
            ev.close()

    def test_shapes_types_names_and_values(self):
        self.assertEqual(self.convert(), 0)
        dit = safetensors_file(self.dit_out)
        self.assertEqual(dit["blocks.0.w"][:2], ("BF16", [2, 3]))
        self.assertEqual(dit["blocks.0.w"][2], bytes.fromhex("003f803f00c04040803f823f"))
        # The base model keeps its names: the text encoder's rules are not applied to it.
        self.assertIn("enc.blk.0.ffn_up.weight", dit)
        # The patch embedding gains the Conv3d kernel's time axis; its values keep their order.
        weight = dit["patch_embedding.weight"]
        self.assertEqual(weight[:2], ("BF16", [2, 3, 1, 2, 2]))
        self.assertEqual(weight[2], bf16_bytes(range(24)))
        self.assertEqual(dit["patch_embedding.bias"][:2], ("BF16", [2]))
        t5 = safetensors_file(self.t5_out)
        self.assertEqual(sorted(t5), ["blocks.3.attn.q.weight", "enc.blk.3.attn_qq.weight", "token_embedding.weight"])
        self.assertEqual(t5["token_embedding.weight"], ("F8_E4M3", [2, 2], bytes([0x30, 0xB8, 0x40, 0x7E])))
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["dit.gguf", "dit.safetensors", "events.jsonl", "t5.gguf", "t5.safetensors"])
        self.assertEqual([(r["kind"], r["done"], r["total"]) for r in map(json.loads, lines(self.events))],
                         [("fetch", 1, 2), ("fetch", 2, 2)])

    def test_a_failed_conversion_leaves_no_output_and_the_next_converts_only_it(self):
        write(self.t5, b"not a gguf file")
        with self.assertRaises(ValueError):
            self.convert()
        self.assertTrue(os.path.exists(self.dit_out))
        self.assertFalse(os.path.exists(self.t5_out))
        kept = os.stat(self.dit_out).st_mtime_ns
        os.remove(self.dit)  # a converted base is never read again
        self.gguf.write_tiny(self.t5, {"token_embd.weight": ([1], [2.0])})
        self.assertEqual(self.convert(), 0)
        self.assertEqual(os.stat(self.dit_out).st_mtime_ns, kept)
        self.assertEqual(safetensors_file(self.t5_out)["token_embedding.weight"][2], bytes([0x40]))


    def test_a_dit_with_a_four_dimensional_patch_embedding_is_made_again(self):
        import torch

        # As an earlier conversion left it, beside a converted text encoder.
        self.gguf.write_tiny(self.dit + ".old", {"patch_embedding.weight": ([2, 2, 3, 2], [0.0] * 24)})
        tt.gguf_to_safetensors(self.dit + ".old", self.dit_out, torch.bfloat16, [])
        self.assertEqual(safetensors_file(self.dit_out)["patch_embedding.weight"][1], [2, 3, 2, 2])
        write(self.t5_out, b"kept")
        self.assertEqual(self.convert(), 0)
        self.assertEqual(safetensors_file(self.dit_out)["patch_embedding.weight"][1], [2, 3, 1, 2, 2])
        self.assertEqual(read(self.t5_out), "kept")

    def test_a_patch_embedding_that_cannot_be_a_kernel_fails_and_writes_nothing(self):
        weight = ([2, 2, 3, 2], [0.0] * 24)
        cases = [
            ("no bias", {"patch_embedding.weight": weight},
             "The base model's patch_embedding.weight of shape [2, 3, 2, 2] comes without patch_embedding.bias, "
             "which gives its width."),
            ("not whole kernels", {"patch_embedding.weight": ([3, 2], [0.0] * 6), "patch_embedding.bias": ([2], [0.0] * 2)},
             "The base model's patch_embedding.weight of shape [2, 3] does not split into kernels of 1 x 2 x 2 for the "
             "2 values of patch_embedding.bias."),
            ("an empty bias", {"patch_embedding.weight": weight, "patch_embedding.bias": ([0], [])},
             "The base model's patch_embedding.weight of shape [2, 3, 2, 2] does not split into kernels of 1 x 2 x 2 "
             "for the 0 values of patch_embedding.bias."),
            ("no patch embedding", {"blocks.0.w": ([1], [1.0])}, "The base model has no patch_embedding.weight."),
        ]
        for why, tensors, message in cases:
            with self.subTest(why):
                self.gguf.write_tiny(self.dit, tensors)
                with self.assertRaises(ValueError) as raised:
                    self.convert()
                self.assertEqual(str(raised.exception), message)
                self.assertEqual(sorted(os.listdir(self.dir)), ["dit.gguf", "events.jsonl", "t5.gguf"])


def bf16_bytes(values):
    """bfloat16 bytes of values that type holds exactly: the high half of each float32."""
    import struct

    return b"".join(struct.pack("<f", v)[2:] for v in values)


class Names(unittest.TestCase):
    def test_t5_names_match_whole(self):
        cases = [
            ("token_embd.weight", "token_embedding.weight"),
            ("enc.output_norm.weight", "norm.weight"),
            ("enc.blk.0.attn_norm.weight", "blocks.0.norm1.weight"),
            ("enc.blk.11.attn_o.weight", "blocks.11.attn.o.weight"),
            ("enc.blk.2.attn_rel_b.weight", "blocks.2.pos_embedding.embedding.weight"),
            ("enc.blk.2.ffn_norm.weight", "blocks.2.norm2.weight"),
            ("enc.blk.2.ffn_gate.weight", "blocks.2.ffn.gate.0.weight"),
            ("enc.blk.2.ffn_up.weight", "blocks.2.ffn.fc1.weight"),
            ("enc.blk.2.ffn_down.weight", "blocks.2.ffn.fc2.weight"),
            ("enc.blk.2.attn_x.weight", "enc.blk.2.attn_x.weight"),
            ("a.token_embd.weight", "a.token_embd.weight"),
            ("token_embd.weight.b", "token_embd.weight.b"),
        ]
        for name, want in cases:
            with self.subTest(name):
                self.assertEqual(tt.rename(name, tt.T5_NAMES), want)


if __name__ == "__main__":
    unittest.main()
