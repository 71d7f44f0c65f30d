"""Stand-in PyTorch: the version and CUDA answer the setup's check reads, and the few tensor calls
the bridge script's "wan-base" makes. FAKE_TORCH, a comma list read only here:
cuda (the default), nocuda, warn-first (a warning line on stdout at import), hang, missing.
"""
import os
import sys
import time

import numpy as np

_SWITCHES = {s.strip() for s in os.environ.get("FAKE_TORCH", "").split(",") if s.strip()}

if "missing" in _SWITCHES:
    raise ModuleNotFoundError("No module named 'torch'", name="torch")
if "hang" in _SWITCHES:
    time.sleep(600)
if "warn-first" in _SWITCHES:
    print("UserWarning: CUDA initialization: the driver is older than this build expects", flush=True)

__version__ = "2.5.1+cpu" if "nocuda" in _SWITCHES else "2.5.1+cu124"


class dtype:
    def __init__(self, name, st_name):
        self.name = name
        self.st_name = st_name  # its safetensors name

    def __repr__(self):
        return "torch." + self.name


float32 = dtype("float32", "F32")
bfloat16 = dtype("bfloat16", "BF16")
float8_e4m3fn = dtype("float8_e4m3fn", "F8_E4M3")


def _e4m3fn_table():
    values = np.zeros(256, dtype=np.float64)
    for bits in range(256):
        sign = -1.0 if bits & 0x80 else 1.0
        exp, man = (bits >> 3) & 0xF, bits & 0x7
        if exp == 0:
            values[bits] = sign * (man / 8.0) * 2.0 ** -6
        else:
            values[bits] = sign * (1.0 + man / 8.0) * 2.0 ** (exp - 7)
    values[0x7F] = values[0xFF] = np.nan  # e4m3fn's only NaNs
    return values


_E4M3 = _e4m3fn_table()


class Tensor:
    def __init__(self, array, kind=float32):
        self._array = np.ascontiguousarray(array, dtype=np.float32)
        self.dtype = kind

    @property
    def shape(self):
        return tuple(self._array.shape)

    def to(self, kind):
        return Tensor(self._array, kind)

    def numpy(self):
        return self._array

    def tobytes(self):
        """The tensor's bytes in its own type, little-endian."""
        a = self._array.reshape(-1)
        if self.dtype is float32:
            return a.astype("<f4").tobytes()
        if self.dtype is bfloat16:
            bits = a.astype("<f4").view("<u4").astype(np.uint64)
            rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16  # to nearest, ties to even
            return rounded.astype("<u2").tobytes()
        if self.dtype is float8_e4m3fn:
            finite = np.where(np.isnan(_E4M3), np.inf, _E4M3)
            picks = np.abs(a[:, None].astype(np.float64) - finite[None, :]).argmin(axis=1)
            return picks.astype(np.uint8).tobytes()
        raise TypeError("no bytes for " + repr(self.dtype))


def from_numpy(array):
    return Tensor(array)


class cuda:
    @staticmethod
    def is_available():
        return "nocuda" not in _SWITCHES


sys.modules[__name__ + ".cuda"] = cuda
