#!/usr/bin/env python3
"""Writes a base GGUF, a LoRA add-on and the merged copy expected of them, with numpy alone.

Usage: make_add_on.py OUTDIR [--bench BASE_MB ADDON_MB]
Writes OUTDIR/base.gguf, OUTDIR/lora.safetensors, OUTDIR/expected.safetensors (strength 0.8) and
OUTDIR/base_q4k.gguf (the same base with a Q4_K tensor). --bench writes only base.gguf and
lora.safetensors of about the given sizes, F16 tensors of 1536 x 1536.
"""
import json
import os
import struct
import sys

import numpy as np

F32, F16, Q8_0, Q4_K, BF16 = 0, 1, 8, 12, 30
ALIGN = 32
f32 = np.float32


def gstr(s):
    b = s.encode('utf-8')
    return struct.pack('<Q', len(b)) + b


def to_bf16_bits(a):
    # Truncation is enough: the test only needs some BF16 bits, read back exactly.
    return (np.asarray(a, dtype=f32).view(np.uint32) >> 16).astype(np.uint16)


def from_bf16_bits(bits):
    return (bits.astype(np.uint32) << 16).view(f32)


def q8_0_bytes(rng, count):
    """Random Q8_0 blocks and their values as q x d in float32."""
    blocks = count // 32
    d = (rng.uniform(0.001, 0.05, blocks)).astype(np.float16)
    q = rng.integers(-128, 128, (blocks, 32)).astype(np.int8)
    raw = b''.join(d[i].tobytes() + q[i].tobytes() for i in range(blocks))
    values = q.astype(f32) * d.astype(f32)[:, None]
    return raw, values.reshape(-1)


def write_gguf(path, tensors):
    """tensors: list of (name, dims innermost first, ggml type, raw bytes)."""
    kv = [gstr('general.architecture') + struct.pack('<I', 8) + gstr('wan'),
          gstr('general.alignment') + struct.pack('<II', 4, ALIGN)]
    head = b'GGUF' + struct.pack('<IQQ', 3, len(tensors), len(kv)) + b''.join(kv)
    infos, blobs, offset = [], [], 0
    for name, dims, gtype, raw in tensors:
        infos.append(gstr(name) + struct.pack('<I', len(dims)) + b''.join(struct.pack('<Q', d) for d in dims)
                     + struct.pack('<IQ', gtype, offset))
        pad = (-len(raw)) % ALIGN
        blobs.append(raw + b'\0' * pad)
        offset += len(raw) + pad
    table = head + b''.join(infos)
    table += b'\0' * ((-len(table)) % ALIGN)
    with open(path, 'wb') as f:
        f.write(table)
        for b in blobs:
            f.write(b)


def write_safetensors(path, entries, pad_to=8):
    """entries: list of (key, dtype text, shape, raw bytes) or (key, dict) for a metadata entry."""
    header, blobs, offset = {}, [], 0
    for e in entries:
        if len(e) == 2:
            header[e[0]] = e[1]
            continue
        key, dtype, shape, raw = e
        header[key] = {'dtype': dtype, 'shape': list(shape), 'data_offsets': [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header, separators=(',', ':'), ensure_ascii=False).encode('utf-8')
    text += b' ' * ((-len(text)) % pad_to)
    with open(path, 'wb') as f:
        f.write(struct.pack('<Q', len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def factor_bytes(values, dtype):
    if dtype == 'F32':
        return values.astype(f32).tobytes(), values.astype(f32)
    if dtype == 'F16':
        h = values.astype(np.float16)
        return h.tobytes(), h.astype(f32)
    bits = to_bf16_bits(values)
    return bits.tobytes(), from_bf16_bits(bits)


def apply_update(w, up, down, scale):
    """W[r][j] = down[i][j] x (scale x up[r][i]) + W[r][j], i ascending, every step in float32."""
    w = w.copy()
    for i in range(up.shape[1]):
        x = (f32(scale) * up[:, i]).astype(f32)
        w = (down[i][None, :] * x[:, None]).astype(f32) + w
    return w.astype(f32)


def fixture(out):
    rng = np.random.default_rng(12)
    strength = 0.8
    # name, dims (innermost first), ggml type, lora (stem, rank, alpha or None, factor dtype) or None
    plan = [
        ('blocks.0.self_attn.q.weight', [48, 16], F32, ('lora_unet_blocks_0_self_attn_q', 4, 8.0, 'F32')),
        ('blocks.0.cross_attn.k.weight', [64, 24], F16, ('lora_unet_blocks_0_cross_attn_k', 6, None, 'F16')),
        ('head.bias', [7], F32, None),
        ('blocks.1.ffn.0.weight', [40, 12], BF16, ('lora_unet_blocks_1_ffn_0', 3, 1.5, 'BF16')),
        ('blocks.1.self_attn.o.weight', [64, 20], Q8_0, ('lora_unet_blocks_1_self_attn_o', 5, 2.0, 'F32')),
        ('blocks.0.ffn.2.weight', [16], BF16, None),
        ('scale', [], F32, None),
        ('blocks.2.ffn.0.weight', [512, 160], F16, ('lora_unet_blocks_2_ffn_0', 8, 4.0, 'F16')),
        ('blocks.2.cross_attn.v.weight', [256, 320], Q8_0, ('lora_unet_blocks_2_cross_attn_v', 2, None, 'BF16')),
    ]
    base_tensors, expected, lora = [], [], [('__metadata__', {'format': 'pt', 'note': 'test'})]
    for name, dims, gtype, spec in plan:
        count = int(np.prod(dims)) if dims else 1
        if gtype == F32:
            w = rng.normal(0, 1, count).astype(f32)
            raw = w.tobytes()
        elif gtype == F16:
            h = rng.normal(0, 0.5, count).astype(np.float16)
            raw, w = h.tobytes(), h.astype(f32)
        elif gtype == BF16:
            if name == 'blocks.0.ffn.2.weight':
                # Beyond the half range, half subnormals and ties between them.
                vals = np.array([1e5, -1e5, 70000, 1e-8, -1e-8, 2.0**-25, 3 * 2.0**-25, 2.0**-24,
                                 65504, -65504, 1.0, -0.0, 0.0, 3e-5, 6.1e-5, 0.1], dtype=f32)
            else:
                vals = rng.normal(0, 0.5, count).astype(f32)
            bits = to_bf16_bits(vals)
            raw, w = bits.tobytes(), from_bf16_bits(bits)
        else:
            raw, w = q8_0_bytes(rng, count)
        base_tensors.append((name, dims, gtype, raw))
        if spec:
            stem, rank, alpha, fdtype = spec
            cols = dims[0]
            rows = count // cols
            up_raw, up = factor_bytes(rng.normal(0, 0.3, (rows, rank)), fdtype)
            down_raw, down = factor_bytes(rng.normal(0, 0.3, (rank, cols)), fdtype)
            lora.append((stem + '.lora_down.weight', fdtype, [rank, cols], down_raw))
            lora.append((stem + '.lora_up.weight', fdtype, [rows, rank], up_raw))
            a = f32(rank)
            if alpha is not None:
                lora.append((stem + '.alpha', 'F32', [], np.array([alpha], dtype=f32).tobytes()))
                a = f32(alpha)
            scale = f32(f32(a / f32(rank)) * f32(strength))
            w = apply_update(w.reshape(rows, cols), up.reshape(rows, rank), down.reshape(rank, cols), scale)
            w = w.reshape(-1)
        shape = list(reversed(dims))
        if gtype == F32:
            expected.append((name, 'F32', shape, w.astype(f32).tobytes()))
        else:
            with np.errstate(over='ignore'):  # beyond the half range is meant to become infinity
                expected.append((name, 'F16', shape, w.astype(np.float16).tobytes()))

    write_gguf(os.path.join(out, 'base.gguf'), base_tensors)
    write_safetensors(os.path.join(out, 'lora.safetensors'), lora, pad_to=1)
    write_safetensors(os.path.join(out, 'expected.safetensors'), expected)
    q4k = list(base_tensors)
    q4k.insert(3, ('blocks.5.self_attn.v.weight', [256, 2], Q4_K, b'\0' * 144 * 2))
    write_gguf(os.path.join(out, 'base_q4k.gguf'), q4k)


def bench(out, base_mb, addon_mb):
    """F16 tensors of 1536 x 1536 adding up to base_mb; rank chosen so the F32 factors reach addon_mb."""
    rng = np.random.default_rng(1)
    side = 1536
    per_tensor = side * side * 2
    n = max(1, base_mb * 2**20 // per_tensor)
    rank = max(1, addon_mb * 2**20 // (n * 2 * side * 4))
    w = rng.normal(0, 0.5, side * side).astype(np.float16).tobytes()
    write_gguf(os.path.join(out, 'base.gguf'), [('blocks.%d.self_attn.q.weight' % i, [side, side], F16, w)
                                                 for i in range(n)])
    down = rng.normal(0, 0.3, (rank, side)).astype(f32).tobytes()
    up = rng.normal(0, 0.3, (side, rank)).astype(f32).tobytes()
    entries = []
    for i in range(n):
        stem = 'lora_unet_blocks_%d_self_attn_q' % i
        entries.append((stem + '.lora_down.weight', 'F32', [rank, side], down))
        entries.append((stem + '.lora_up.weight', 'F32', [side, rank], up))
    write_safetensors(os.path.join(out, 'lora.safetensors'), entries)
    print(n, rank)


if __name__ == '__main__':
    os.makedirs(sys.argv[1], exist_ok=True)
    if len(sys.argv) > 2 and sys.argv[2] == '--bench':
        bench(sys.argv[1], int(sys.argv[3]), int(sys.argv[4]))
    else:
        fixture(sys.argv[1])
