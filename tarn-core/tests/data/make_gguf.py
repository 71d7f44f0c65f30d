#!/usr/bin/env python3
"""Writes GGUF test files with struct, independently of the C++ reader.

Usage: make_gguf.py OUTDIR [--bench]
Each case becomes OUTDIR/<name>.gguf. --bench writes only bench.gguf, a real-size header.
"""
import os
import struct
import sys

UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)

FIXED = {UINT8: '<B', INT8: '<b', UINT16: '<H', INT16: '<h', UINT32: '<I', INT32: '<i',
         FLOAT32: '<f', BOOL: '<B', UINT64: '<Q', INT64: '<q', FLOAT64: '<d'}


def gstr(b):
    if isinstance(b, str):
        b = b.encode('utf-8')
    return struct.pack('<Q', len(b)) + b


def value(t, v):
    if t == STRING:
        return gstr(v)
    if t == ARRAY:
        et, items = v
        # Joined once: growing a bytes object element by element is quadratic.
        return struct.pack('<IQ', et, len(items)) + b''.join(value(et, it) for it in items)
    return struct.pack(FIXED[t], v)


def kv(key, t, v):
    return gstr(key) + struct.pack('<I', t) + value(t, v)


def tensor(name, dims, ggml_type, offset):
    out = gstr(name) + struct.pack('<I', len(dims))
    for d in dims:
        out += struct.pack('<Q', d)
    return out + struct.pack('<IQ', ggml_type, offset)


def header(version, n_tensors, n_kv, magic=b'GGUF'):
    return magic + struct.pack('<IQQ', version, n_tensors, n_kv)


def gguf(pairs, tensors=(), version=3):
    return header(version, len(tensors), len(pairs)) + b''.join(pairs) + b''.join(tensors)


def ending_at(end, pairs, version=3):
    """A file with one tensor whose table ends exactly at byte `end` (the name is padded to fit)."""
    head = header(version, 1, len(pairs)) + b''.join(pairs)
    fixed = len(head) + len(tensor('', [4], 0, 0))
    return head + tensor('t' * (end - fixed), [4], 0, 0)


def cases():
    c = {}
    c['basic_v3'] = gguf([
        kv('general.architecture', STRING, 'llama'),
        kv('llama.context_length', UINT32, 4096),
        kv('tokenizer.ggml.tokens', ARRAY, (STRING, ['<s>', '</s>', 'hello'])),
        kv('nested', ARRAY, (ARRAY, [(UINT32, [1, 2, 3]), (STRING, ['a', 'bc'])])),
        kv('scores', ARRAY, (FLOAT32, [0.5, 1.5])),
        kv('u8', UINT8, 200),
        kv('i8', INT8, -1),
        kv('u16', UINT16, 65535),
        kv('i16', INT16, -2),
        kv('i32', INT32, -70000),
        kv('u64', UINT64, 2**64 - 1),
        kv('i64', INT64, -(2**40)),
        kv('f32', FLOAT32, 0.1),
        kv('f64', FLOAT64, 2.25),
        kv('flag', BOOL, 2),
        kv('off', BOOL, 0),
        kv('dup', UINT32, 1),
        kv('dup', STRING, 'later'),
        gstr(b'bad\xffkey') + struct.pack('<I', STRING) + gstr(b'v\xc3'),
    ], [
        tensor('token_embd.weight', [4096, 32000], 12, 0),
        tensor('scalar', [], 0, 64),
        tensor('blk.0.attn_q.weight', [1, 2, 3, 4, 5, 6, 7, 8], 1, 128),
    ])
    c['basic_v2'] = gguf([kv('general.name', STRING, 'two')], [tensor('w', [2, 2], 0, 0)], version=2)
    c['version1'] = gguf([], version=1)
    c['version4'] = gguf([], version=4)
    c['short'] = b'GGU'
    c['not_gguf'] = b'GGML' + struct.pack('<IQQ', 3, 0, 0)
    # 1,000,000 pairs of the same empty key: 13 bytes each.
    c['kv_1000000'] = header(3, 0, 1_000_000) + kv('', UINT8, 7) * 1_000_000
    c['kv_1000001'] = header(3, 0, 1_000_001)
    c['tensors_2_63'] = header(3, 2**63, 0)
    c['text_8192'] = gguf([kv('s', STRING, 'x' * 8192), kv('after', UINT8, 1)])
    c['text_8193'] = gguf([kv('s', STRING, 'x' * 8193), kv('after', UINT8, 1)])
    c['text_past_end'] = header(3, 0, 1) + gstr('s') + struct.pack('<IQ', STRING, 5000) + b'abc'
    c['long_text_past_end'] = header(3, 0, 1) + gstr('s') + struct.pack('<IQ', STRING, 9000) + b'abc'
    c['string_len_2_31'] = header(3, 0, 1) + struct.pack('<Q', 2**31)
    # A key that claims 2 GiB in a file of a few bytes must fail without reserving the 2 GiB.
    c['key_len_huge'] = header(3, 0, 1) + struct.pack('<Q', 2**31 - 1) + b'abc'
    c['tensor_name_huge'] = header(3, 1, 0) + struct.pack('<Q', 2**31 - 1) + b'abc'
    c['unknown_type'] = header(3, 0, 1) + gstr('k') + struct.pack('<I', 13)
    c['unknown_elem_type'] = header(3, 0, 1) + gstr('k') + struct.pack('<IIQ', ARRAY, 13, 0)
    c['array_width_overflow'] = header(3, 0, 1) + gstr('k') + struct.pack('<IIQ', ARRAY, UINT64, 2**61)
    c['array_past_end'] = header(3, 0, 1) + gstr('k') + struct.pack('<IIQ', ARRAY, UINT64, 2**59)
    c['array_string_len_2_63'] = (header(3, 0, 1) + gstr('k') + struct.pack('<IIQ', ARRAY, STRING, 1)
                                  + struct.pack('<Q', 2**63))
    c['array_strings_lying_count'] = (header(3, 0, 1) + gstr('k') + struct.pack('<IIQ', ARRAY, STRING, 2**40)
                                      + gstr('a') + gstr('b'))
    deep = b''
    for _ in range(100):
        deep += struct.pack('<IQ', ARRAY, 1)
    c['array_deep'] = header(3, 0, 1) + gstr('k') + struct.pack('<I', ARRAY) + deep + struct.pack('<IQ', UINT8, 0)
    c['array_nested_ok'] = gguf([kv('k', ARRAY, (ARRAY, [(ARRAY, [(UINT8, [1])])])), kv('after', UINT8, 9)])
    c['tensor_9_dims'] = gguf([], [tensor('bad', list(range(1, 10)), 0, 0)])
    c['tensor_offset_overflow'] = gguf([], [tensor('w', [1], 0, 2**64 - 1)])
    c['no_tensors'] = gguf([kv('a', UINT8, 1)])
    c['align_default_1000'] = ending_at(1000, [])
    c['align_u32_64_1000'] = ending_at(1000, [kv('general.alignment', UINT32, 64)])
    c['align_u32_64_1030'] = ending_at(1030, [kv('general.alignment', UINT32, 64)])
    c['align_zero_1030'] = ending_at(1030, [kv('general.alignment', UINT32, 0)])
    c['align_f32_1030'] = ending_at(1030, [kv('general.alignment', FLOAT32, 64.0)])
    c['align_minus_one_1030'] = ending_at(1030, [kv('general.alignment', UINT64, 2**64 - 1)])
    c['align_on_multiple_1024'] = ending_at(1024, [])
    return c


def bench_file():
    """A real-size tokenizer header: 128,000 tokens and 280,000 merges, with their types and scores."""
    tokens = ['tok%d' % i for i in range(128_000)]
    merges = ['m%d n%d' % (i % 5000, i) for i in range(280_000)]
    pairs = [
        kv('general.architecture', STRING, 'llama'),
        kv('general.name', STRING, 'bench'),
        kv('llama.context_length', UINT32, 131072),
        kv('llama.embedding_length', UINT32, 4096),
        kv('tokenizer.ggml.model', STRING, 'gpt2'),
        kv('tokenizer.ggml.tokens', ARRAY, (STRING, tokens)),
        kv('tokenizer.ggml.token_type', ARRAY, (INT32, [1] * len(tokens))),
        kv('tokenizer.ggml.merges', ARRAY, (STRING, merges)),
        kv('tokenizer.chat_template', STRING, '{% for m in messages %}{{ m.content }}{% endfor %}' * 20),
    ]
    ts = [tensor('blk.%d.attn_q.weight' % i, [4096, 4096], 12, i * 4096 * 4096) for i in range(290)]
    return gguf(pairs, ts)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if '--bench' in sys.argv[2:]:
        items = {'bench': bench_file()}
    else:
        items = cases()
    for name, data in items.items():
        with open(os.path.join(out, name + '.gguf'), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
