"""Makes the thumbnail test photos, or checks thumbnails against PIL's own box resize.

make DIR: writes the photos into DIR.
check DIR: reads DIR/answers.txt (lines "photo<TAB>base64 JPEG"), prints "name WxH maxdiff" per line.
"""
import base64
import io
import os
import sys

from PIL import Image


def gradient(w, h, mode="RGB"):
    img = Image.new(mode, (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            v = (x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x + y) % 256)
            px.append(v + ((x * 7) % 256,) if mode == "RGBA" else v)
    img.putdata(px)
    return img


def make(d):
    big = Image.linear_gradient("L").resize((4000, 3000)).convert("RGB")
    big.save(os.path.join(d, "a.jpg"), quality=90)
    gradient(100, 50).save(os.path.join(d, "small.jpg"), quality=95)
    Image.new("RGB", (1, 10000), (200, 30, 60)).save(os.path.join(d, "tall.jpg"))
    gradient(64, 48, "RGBA").save(os.path.join(d, "alpha.png"))
    gradient(80, 40).save(os.path.join(d, "p.webp"), lossless=True)
    gradient(80, 40).save(os.path.join(d, "p.tiff"))
    gradient(80, 40).save(os.path.join(d, "p.bmp"))
    gradient(20, 20).save(os.path.join(d, "png-named.jpg"), format="PNG")
    whole = open(os.path.join(d, "small.jpg"), "rb").read()
    open(os.path.join(d, "cut.jpg"), "wb").write(whole[: len(whole) // 2])


def check(d):
    for line in open(os.path.join(d, "answers.txt")):
        name, b64 = line.rstrip("\n").split("\t")
        thumb = Image.open(io.BytesIO(base64.b64decode(b64)))
        assert thumb.format == "JPEG", thumb.format
        src = Image.open(os.path.join(d, name)).convert("RGB")
        ref = src.resize(thumb.size, Image.BOX)
        diff = max(abs(a - b) for p, q in zip(thumb.convert("RGB").getdata(), ref.getdata()) for a, b in zip(p, q))
        print(name, "%dx%d" % thumb.size, diff)


if __name__ == "__main__":
    {"make": make, "check": check}[sys.argv[1]](sys.argv[2])
