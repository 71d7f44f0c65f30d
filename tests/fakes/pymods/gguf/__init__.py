"""Stand-in gguf package: a reader of GGUF version 3 files with F32 and F16 tensors, and dequantize.

write_tiny(path, tensors) writes such a file, {name: (GGUF dimension list, float values)}, for tests.
"""
import enum
import struct

import numpy as np


class GGMLQuantizationType(enum.IntEnum):
    F32 = 0
    F16 = 1


_NUMPY = {GGMLQuantizationType.F32: "<f4", GGMLQuantizationType.F16: "<f2"}
_ALIGN = 32


class ReaderTensor:
    def __init__(self, name, shape, tensor_type, data):
        self.name = name
        self.shape = np.array(shape, dtype=np.uint64)  # GGUF order: the fastest dimension first
        self.tensor_type = tensor_type
        self.data = data


class GGUFReader:
    def __init__(self, path):
        with open(path, "rb") as f:
            raw = f.read()
        if raw[:4] != b"GGUF":
            raise ValueError("not a GGUF file: " + str(path))
        pos = 4
        version, count, kv_count = struct.unpack_from("<IQQ", raw, pos)
        pos += 20
        if version != 3 or kv_count != 0:
            raise ValueError("the stand-in reads only version 3 files without metadata")
        infos = []
        for _ in range(count):
            (length,) = struct.unpack_from("<Q", raw, pos)
            pos += 8
            name = raw[pos:pos + length].decode()
            pos += length
            (dims,) = struct.unpack_from("<I", raw, pos)
            pos += 4
            shape = list(struct.unpack_from("<" + "Q" * dims, raw, pos))
            pos += 8 * dims
            kind, offset = struct.unpack_from("<IQ", raw, pos)
            pos += 12
            infos.append((name, shape, GGMLQuantizationType(kind), offset))
        start = pos + (-pos % _ALIGN)
        self.tensors = []
        for name, shape, kind, offset in infos:
            n = int(np.prod(shape))
            data = np.frombuffer(raw, dtype=_NUMPY[kind], count=n, offset=start + offset)
            self.tensors.append(ReaderTensor(name, shape, kind, data))


def dequantize(data, tensor_type):
    return np.asarray(data, dtype=np.float32)


def write_tiny(path, tensors, kind=GGMLQuantizationType.F32):
    infos, blobs, offset = b"", [], 0
    for name, (shape, values) in tensors.items():
        blob = np.asarray(values, dtype=_NUMPY[kind]).tobytes()
        infos += struct.pack("<Q", len(name)) + name.encode() + struct.pack("<I", len(shape))
        infos += struct.pack("<" + "Q" * len(shape), *shape) + struct.pack("<IQ", int(kind), offset)
        blob += b"\0" * (-len(blob) % _ALIGN)
        blobs.append(blob)
        offset += len(blob)
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), 0) + infos
    head += b"\0" * (-len(head) % _ALIGN)
    with open(path, "wb") as f:
        f.write(head + b"".join(blobs))
