#!/usr/bin/env python3
"""Writes a Qwen2-architecture language model with random weights and a real tokenizer, for
running the real llama-server in tests and benchmarks. The tokenizer (vocabulary, merges,
special tokens) is copied from a vocabulary-only GGUF file of the llama.cpp release; the GGUF
writer is the release's own gguf-py (pass its folder with --gguf-py).

Shapes: --shape tiny (2 layers, width 64: loads in well under a second) or --shape qwen2.5-0.5b
(the catalogue's default language model's shape). Weights are F16; llama-quantize turns the
file into the shipped quantisation for benchmarks.
"""
import argparse
import os
import sys

SHAPES = {
    # layers, width, feed-forward, heads, key/value heads
    "tiny": (2, 64, 128, 4, 2),
    "qwen2.5-0.5b": (24, 896, 4864, 14, 2),
}


def read_metadata(path):
    """The key-value metadata of a GGUF file. gguf-py's reader takes half a minute over a
    vocabulary's 150,000 strings; this reads them in a second."""
    import struct
    scalars = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"GGUF":
        raise SystemExit(f"{path}: not a GGUF file")
    pos = 8
    _, kv_count = struct.unpack_from("<QQ", data, pos)
    pos += 16

    def string():
        nonlocal pos
        (n,) = struct.unpack_from("<Q", data, pos)
        pos += 8 + n
        return data[pos - n:pos].decode("utf-8")

    def value(kind):
        nonlocal pos
        if kind == 8:
            return string()
        if kind == 9:
            elem, n = struct.unpack_from("<IQ", data, pos)
            pos += 12
            return [value(elem) for _ in range(n)]
        fmt = scalars[kind]
        (v,) = struct.unpack_from(fmt, data, pos)
        pos += struct.calcsize(fmt)
        return v

    out = {}
    for _ in range(kv_count):
        key = string()
        (kind,) = struct.unpack_from("<I", data, pos)
        pos += 4
        out[key] = value(kind)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--gguf-py", required=True, help="the release's gguf-py folder")
    parser.add_argument("--vocab", required=True, help="vocabulary-only GGUF (e.g. models/ggml-vocab-qwen2.gguf)")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="tiny")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--stop-weight", type=float, default=0.0,
                        help="scale of the end-of-text rows of a separate output layer (0: none)")
    parser.add_argument("output")
    args = parser.parse_args()

    sys.path.insert(0, args.gguf_py)
    import numpy as np
    import gguf

    fields = read_metadata(args.vocab)
    field = fields.get

    tokens = field("tokenizer.ggml.tokens")
    n_vocab = len(tokens)
    layers, width, ff, heads, kv_heads = SHAPES[args.shape]
    head_dim = width // heads
    rng = np.random.default_rng(args.seed)

    # Written to a side file and renamed once complete: a test never sees half a model.
    partial = args.output + ".partial"
    writer = gguf.GGUFWriter(partial, "qwen2")
    writer.add_name(f"random {args.shape}")
    writer.add_block_count(layers)
    writer.add_context_length(32768)
    writer.add_embedding_length(width)
    writer.add_feed_forward_length(ff)
    writer.add_head_count(heads)
    writer.add_head_count_kv(kv_heads)
    writer.add_rope_freq_base(1000000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    writer.add_tokenizer_model(field("tokenizer.ggml.model"))
    writer.add_tokenizer_pre(field("tokenizer.ggml.pre"))
    writer.add_token_list(tokens)
    writer.add_token_types(field("tokenizer.ggml.token_type"))
    writer.add_token_merges(field("tokenizer.ggml.merges"))
    for key, add in (("tokenizer.ggml.bos_token_id", writer.add_bos_token_id),
                     ("tokenizer.ggml.eos_token_id", writer.add_eos_token_id),
                     ("tokenizer.ggml.padding_token_id", writer.add_pad_token_id)):
        value = field(key)
        if value is not None:
            add(value)
    template = field("tokenizer.chat_template")
    if template:
        writer.add_chat_template(template)

    def weight(*shape):
        return (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(np.float16)

    embeddings = weight(n_vocab, width)
    writer.add_tensor("token_embd.weight", embeddings)
    if args.stop_weight:
        # A real model ends its answer; random weights would write until the context is full.
        # An output layer of its own whose end-of-text rows are scaled up makes the model stop
        # after a few dozen tokens on average.
        output = embeddings.copy()
        for stop in ("<|im_end|>", "<|endoftext|>"):
            if stop in tokens:
                output[tokens.index(stop)] *= args.stop_weight
        writer.add_tensor("output.weight", output)
    # Otherwise the token embeddings are the output layer too, as in the 0.5B model.
    writer.add_tensor("output_norm.weight", np.ones(width, dtype=np.float32))
    kv_width = kv_heads * head_dim
    for i in range(layers):
        p = f"blk.{i}."
        writer.add_tensor(p + "attn_norm.weight", np.ones(width, dtype=np.float32))
        writer.add_tensor(p + "attn_q.weight", weight(width, width))
        writer.add_tensor(p + "attn_q.bias", np.zeros(width, dtype=np.float32))
        writer.add_tensor(p + "attn_k.weight", weight(kv_width, width))
        writer.add_tensor(p + "attn_k.bias", np.zeros(kv_width, dtype=np.float32))
        writer.add_tensor(p + "attn_v.weight", weight(kv_width, width))
        writer.add_tensor(p + "attn_v.bias", np.zeros(kv_width, dtype=np.float32))
        writer.add_tensor(p + "attn_output.weight", weight(width, width))
        writer.add_tensor(p + "ffn_norm.weight", np.ones(width, dtype=np.float32))
        writer.add_tensor(p + "ffn_gate.weight", weight(ff, width))
        writer.add_tensor(p + "ffn_up.weight", weight(ff, width))
        writer.add_tensor(p + "ffn_down.weight", weight(width, ff))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(partial, args.output)


if __name__ == "__main__":
    main()
