"""What the stand-in trainer's scripts share: their switches, their word checks and the datasets of
--dataset_config, read with tomllib as the real scripts read it.

FAKE_MUSUBI is a comma-separated list read only by these programs (see wan_train_network.py).
"""
import os
import sys
import tomllib

VIDEO_EXT = (".mp4",)
IMAGE_EXT = (".jpg", ".png")


def switches():
    out = {}
    for item in os.environ.get("FAKE_MUSUBI", "").split(","):
        item = item.strip()
        if item:
            key, _, value = item.partition("=")
            out[key] = value
    return out


def is_file(word):
    return os.path.isfile(word)


def is_count(word):
    return word.isdigit() and int(word) > 0


def is_any(word):
    return True


def check_words(script, got, expected):
    """Exit 2 as argparse does unless `got` matches `expected` (words, or checks of one word)."""
    ok = len(got) == len(expected) and all(
        (e(g) if callable(e) else g == e) for g, e in zip(got, expected))
    if not ok:
        sys.stderr.write("usage: {}: error: unexpected arguments: {}\n".format(script, " ".join(got)))
        sys.exit(2)


def arg(args, name):
    return args[args.index(name) + 1]


class Dataset:
    def __init__(self, table, config):
        self.media = table.get("video_directory") or table.get("image_directory")
        self.cache = table.get("cache_directory")
        if not self.media or not self.cache:
            raise ValueError("{}: a dataset needs a video or image directory and a cache directory".format(config))
        ext = VIDEO_EXT if "video_directory" in table else IMAGE_EXT
        names = sorted(os.listdir(self.media))
        self.stems = [os.path.splitext(n)[0] for n in names if n.endswith(ext)]
        self.caption_extension = None

    def cache_file(self, stem, kind):
        return os.path.join(self.cache, "{}_{}.safetensors".format(stem, kind))

    def caption(self, stem):
        return os.path.join(self.media, stem + self.caption_extension)


def datasets(config):
    with open(config, "rb") as f:
        doc = tomllib.load(f)
    general = doc["general"]
    out = [Dataset(t, config) for t in doc["datasets"]]
    for d in out:
        d.caption_extension = general["caption_extension"]
    return out


def run_cache(script, words, kind, content_of, what):
    """One cache script: its words checked, then one file of `kind` per item of every dataset, its
    bytes from content_of(dataset, stem). FAKE_MUSUBI: cache-exit=N ends it with N after one line;
    env-dump=P."""
    sw = switches()
    args = sys.argv[1:]
    check_words(script, args, words)
    if "env-dump" in sw:
        import json

        with open(sw["env-dump"], "w") as f:
            json.dump(dict(os.environ), f)
    if "cache-exit" in sw:
        print("ERROR: could not read the {}".format(what), file=sys.stderr, flush=True)
        return int(sw["cache-exit"])
    count = 0
    for d in datasets(arg(args, "--dataset_config")):
        os.makedirs(d.cache, exist_ok=True)
        for stem in d.stems:
            with open(d.cache_file(stem, kind), "wb") as f:
                f.write(content_of(d, stem))
            count += 1
    print("INFO: cached the {} of {} items".format(what, count), flush=True)
    return 0
