"""Sentence encoding of the native encoder (sentence_transformers layer), on the two hub models:
all-MiniLM-L6-v2 (BERT WordPiece, our C++ tokeniser) and the engine's default
paraphrase-multilingual-MiniLM-L12-v2 (SentencePiece Unigram, tokenised by the tokenizers library).

- Agreement: 50 English and Spanish sentences, each model's embeddings against a float64 NumPy
  forward pass of the same safetensors fed with the tokenizers library's ids (cosine >= 0.99999).
- Multilingual: on ten Spanish/English pairs, the default puts each translation closer than any
  unrelated pair.
- Speed, side by side in one run on one thread: all-MiniLM-L6-v2 against ONNX Runtime and NumPy at
  batch 1 and batch 32 (texts of 5 to 15 tokens, results first checked within 1e-5 of float64); the
  default's time per sentence against all-MiniLM-L6-v2's; the share of tokenising in an encode.

Models come from the Hugging Face hub (the local cache, else downloaded once). Run with `make bench`
(or `.venv/bin/python bench/bench_encoder.py`). Needs the bench extra (onnx, onnxruntime) and the
test pin safetensors."""
from __future__ import annotations

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import json
import math
import statistics
import time
from pathlib import Path

import numpy as np

import runner

TOLERANCE = 1e-5
ROUNDS = 5
SUBJECTS = ["customers", "invoices", "the albums", "each employee", "tracks", "playlists", "artists", "sales",
            "the genres", "orders"]
ASKS = ["Show all {s}", "How many {s} are there", "List {s} from Brazil sorted by name",
        "Which {s} had the highest total in 2010", "Count {s} per country",
        "What is the average price of {s}", "Give me {s} with more than five items in Germany or France"]


SMALL_MODEL = "sentence-transformers/all-MiniLM-L6-v2"
DEFAULT_MODEL = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"
AGREEMENT = 0.99999
SPANISH_ASKS = ["Muestra todos los {s}", "¿Cuántos {s} hay?", "Lista de {s} de Brasil ordenados por nombre",
                "¿Qué {s} tuvieron el mayor total en 2010?", "Cuenta los {s} por país",
                "¿Cuál es el precio medio de los {s}?", "Dame los {s} con más de cinco artículos en Alemania o Francia"]
SPANISH_SUBJECTS = ["clientes", "facturas", "álbumes", "empleados", "pistas", "listas de reproducción", "artistas",
                    "ventas", "géneros", "pedidos"]
PAIRS = [
    ("¿Cuántos clientes hay en Alemania?", "How many customers are there in Germany?"),
    ("Muéstrame las facturas del año pasado", "Show me last year's invoices"),
    ("¿Qué artista vendió más álbumes?", "Which artist sold the most albums?"),
    ("la lista de empleados ordenada por apellido", "the list of employees sorted by last name"),
    ("el precio medio de las canciones de rock", "the average price of rock songs"),
    ("Clientes que no han pagado", "Customers who have not paid"),
    ("las canciones más largas del álbum", "the longest songs on the album"),
    ("Hace buen tiempo hoy en Madrid", "The weather is nice in Madrid today"),
    ("ventas por país y por mes", "sales per country and per month"),
    ("el empleado que contrató a más gente", "the employee who hired the most people"),
]


def model_folder(name: str) -> Path:
    from sentence_transformers import resolve_model_folder

    try:
        return Path(resolve_model_folder(name))
    except OSError as exc:
        raise SystemExit(f"bench_encoder: cannot run: {exc}")


def hub_tokenizer(folder: Path, max_length: int):
    import tokenizers

    tok = tokenizers.Tokenizer.from_file(str(folder / "tokenizer.json"))
    tok.no_padding()
    tok.enable_truncation(max_length)
    return tok


def agreement_sentences(count=50):
    out = []
    for i in range(count):
        asks, subjects = (ASKS, SUBJECTS) if i % 2 == 0 else (SPANISH_ASKS, SPANISH_SUBJECTS)
        j = i // 2
        out.append(asks[j % len(asks)].format(s=subjects[(j * 3) % len(subjects)]))
    return out


def check_agreement(name, model, folder) -> float:
    """The lowest cosine between our embeddings and the float64 reference's over the tokenizers
    library's ids, on 50 English and Spanish sentences."""
    texts = agreement_sentences()
    ids = [e.ids for e in hub_tokenizer(folder, model.max_seq_length).encode_batch(texts)]
    reference = NumpyBert(folder, np.float64)
    want = np.concatenate([reference.embed(*padded(ids[j:j + 10])) for j in range(0, len(ids), 10)])
    got = model.encode(texts, normalize_embeddings=True).astype(np.float64)
    cosines = (got * want).sum(1) / (np.linalg.norm(got, axis=1) * np.linalg.norm(want, axis=1))
    print(f"agreement {name}: lowest cosine to the float64 reference over {len(texts)} sentences "
          f"{cosines.min():.7f}, max |diff| {np.abs(got - want).max():.2e}")
    return float(cosines.min())


class NumpyBert:
    """The BERT forward pass in NumPy over a padded batch with an attention mask (the reference)."""

    def __init__(self, folder: Path, dtype):
        from safetensors.numpy import load_file

        self.cfg = json.loads((folder / "config.json").read_text())
        self.dtype = dtype
        # Word embeddings stay float32 (the default model's are 384 MB) and are widened per row used.
        self.w = {k.removeprefix("bert."): v if k.endswith("word_embeddings.weight") else v.astype(dtype)
                  for k, v in load_file(str(folder / "model.safetensors")).items() if v.dtype == np.float32}
        self.wt = {k: np.ascontiguousarray(v.T) for k, v in self.w.items() if v.ndim == 2 and "embeddings" not in k}
        # float64: the exact erf; float32: Abramowitz and Stegun 7.1.26 (error below 1.5e-7), vectorised.
        self._erf = np.vectorize(math.erf, otypes=[dtype]) if dtype == np.float64 else self._erf32

    @staticmethod
    def _erf32(x):
        a = np.abs(x)
        t = np.float32(1.0) / (np.float32(1.0) + np.float32(0.3275911) * a)
        poly = t * (np.float32(0.254829592) + t * (np.float32(-0.284496736) + t * (np.float32(1.421413741)
                    + t * (np.float32(-1.453152027) + t * np.float32(1.061405429)))))
        return np.sign(x) * (np.float32(1.0) - poly * np.exp(-a * a))

    def _ln(self, x, name):
        mean = x.mean(-1, keepdims=True)
        var = ((x - mean) ** 2).mean(-1, keepdims=True)
        return (x - mean) / np.sqrt(var + self.dtype(self.cfg["layer_norm_eps"])) * self.w[name + ".weight"] + self.w[name + ".bias"]

    def _dense(self, x, name):
        return x @ self.wt[name + ".weight"] + self.w[name + ".bias"]

    def embed(self, ids, mask):
        w, (b, n) = self.w, ids.shape
        heads = self.cfg["num_attention_heads"]
        x = w["embeddings.word_embeddings.weight"][ids].astype(self.dtype) + w["embeddings.position_embeddings.weight"][:n]
        x = self._ln(x + w["embeddings.token_type_embeddings.weight"][0], "embeddings.LayerNorm")
        h = x.shape[-1]
        dh = h // heads
        bias = ((1.0 - mask.astype(self.dtype)) * self.dtype(-1e9))[:, None, None, :]
        for layer in range(self.cfg["num_hidden_layers"]):
            p = f"encoder.layer.{layer}."
            q, k, v = (self._dense(x, p + "attention.self." + part).reshape(b, n, heads, dh).transpose(0, 2, 1, 3)
                       for part in ("query", "key", "value"))
            s = q @ k.transpose(0, 1, 3, 2) * self.dtype(1.0 / math.sqrt(dh)) + bias
            s = np.exp(s - s.max(-1, keepdims=True))
            ctx = ((s / s.sum(-1, keepdims=True)) @ v).transpose(0, 2, 1, 3).reshape(b, n, h)
            x = self._ln(x + self._dense(ctx, p + "attention.output.dense"), p + "attention.output.LayerNorm")
            g = self._dense(x, p + "intermediate.dense")
            g = self.dtype(0.5) * g * (self.dtype(1.0) + self._erf(g * self.dtype(1.0 / math.sqrt(2.0))))
            x = self._ln(x + self._dense(g, p + "output.dense"), p + "output.LayerNorm")
        m = mask.astype(self.dtype)[:, :, None]
        pooled = (x * m).sum(1) / np.maximum(m.sum(1), 1e-9)
        return pooled / np.maximum(np.linalg.norm(pooled, axis=1, keepdims=True), 1e-12)


def onnx_graph(folder: Path):
    """The same model as an ONNX graph built with onnx.helper from the safetensors (no torch)."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    from safetensors.numpy import load_file

    cfg = json.loads((folder / "config.json").read_text())
    w = {k.removeprefix("bert."): v for k, v in load_file(str(folder / "model.safetensors")).items()}
    h, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    dh = h // heads
    inits, nodes = [], []
    counter = [0]

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(op, inputs, **attrs):
        counter[0] += 1
        out = f"{op.lower()}_{counter[0]}"
        nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def dense(x, name):
        wt = const(name + ".wt", np.ascontiguousarray(w[name + ".weight"].T))
        return node("Add", [node("MatMul", [x, wt]), const(name + ".b", w[name + ".bias"])])

    def ln(x, name):
        return node("LayerNormalization", [x, const(name + ".g", w[name + ".weight"]), const(name + ".beta", w[name + ".bias"])],
                    axis=-1, epsilon=cfg["layer_norm_eps"])

    eps = cfg["layer_norm_eps"]
    shape = node("Shape", ["input_ids"])
    seq = node("Gather", [shape, const("one_i", np.array(1, dtype=np.int64))], axis=0)
    positions = node("Range", [const("zero_i", np.array(0, dtype=np.int64)), seq, const("step_i", np.array(1, dtype=np.int64))])
    x = node("Add", [node("Gather", [const("word", w["embeddings.word_embeddings.weight"]), "input_ids"]),
                     node("Gather", [const("pos", w["embeddings.position_embeddings.weight"]), positions])])
    x = node("Add", [x, const("type0", w["embeddings.token_type_embeddings.weight"][0])])
    x = ln(x, "embeddings.LayerNorm")
    maskf = node("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    mask_bias = node("Mul", [node("Sub", [const("one_f", np.array(1.0, dtype=np.float32)), maskf]),
                             const("neg", np.array(-1e9, dtype=np.float32))])
    mask_bias = node("Unsqueeze", [mask_bias, const("axes12", np.array([1, 2], dtype=np.int64))])
    split_shape = const("split_shape", np.array([0, 0, heads, dh], dtype=np.int64))
    merge_shape = const("merge_shape", np.array([0, 0, h], dtype=np.int64))
    scale = const("scale", np.array(1.0 / math.sqrt(dh), dtype=np.float32))
    for layer in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{layer}."
        q = node("Transpose", [node("Reshape", [dense(x, p + "attention.self.query"), split_shape])], perm=[0, 2, 1, 3])
        k = node("Transpose", [node("Reshape", [dense(x, p + "attention.self.key"), split_shape])], perm=[0, 2, 3, 1])
        v = node("Transpose", [node("Reshape", [dense(x, p + "attention.self.value"), split_shape])], perm=[0, 2, 1, 3])
        s = node("Add", [node("Mul", [node("MatMul", [q, k]), scale]), mask_bias])
        ctx = node("MatMul", [node("Softmax", [s], axis=-1), v])
        ctx = node("Reshape", [node("Transpose", [ctx], perm=[0, 2, 1, 3]), merge_shape])
        x = ln(node("Add", [dense(ctx, p + "attention.output.dense"), x]), p + "attention.output.LayerNorm")
        g = dense(x, p + "intermediate.dense")
        erf = node("Erf", [node("Div", [g, const(f"sqrt2_{layer}", np.array(math.sqrt(2.0), dtype=np.float32))])])
        g = node("Mul", [node("Mul", [g, node("Add", [erf, const(f"one_{layer}", np.array(1.0, dtype=np.float32))])]),
                         const(f"half_{layer}", np.array(0.5, dtype=np.float32))])
        x = ln(node("Add", [dense(g, p + "output.dense"), x]), p + "output.LayerNorm")
    m = node("Unsqueeze", [maskf, const("axis2", np.array([2], dtype=np.int64))])
    summed = node("ReduceSum", [node("Mul", [x, m]), const("axis1", np.array([1], dtype=np.int64))], keepdims=0)
    count = node("Max", [node("ReduceSum", [m, const("axis1b", np.array([1], dtype=np.int64))], keepdims=0),
                         const("tiny", np.array(1e-9, dtype=np.float32))])
    pooled = node("Div", [summed, count])
    norm = node("Max", [node("ReduceL2", [pooled, const("axis1c", np.array([1], dtype=np.int64))], keepdims=1),
                        const("eps12", np.array(1e-12, dtype=np.float32))])
    nodes.append(helper.make_node("Div", [pooled, norm], ["embedding"]))
    graph = helper.make_graph(
        nodes, "bert_sentence",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["batch", h])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    del eps
    return model.SerializeToString()


def padded(ids_list):
    n = max(len(i) for i in ids_list)
    ids = np.zeros((len(ids_list), n), dtype=np.int64)
    mask = np.zeros_like(ids)
    for r, seq in enumerate(ids_list):
        ids[r, :len(seq)] = seq
        mask[r, :len(seq)] = 1
    return ids, mask


def texts_of_5_to_15_tokens(model, count):
    out = []
    i = 0
    while len(out) < count:
        text = ASKS[i % len(ASKS)].format(s=SUBJECTS[(i // len(ASKS)) % len(SUBJECTS)]) + ("?" if i % 3 else "")
        if 5 <= len(model.tokenize_ids([text])[0]) - 2 <= 15:
            out.append(text)
        i += 1
    return out


def per_second(fn, items, rounds=ROUNDS):
    fn(items[:2])  # warm-up
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn(items)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> int:
    try:
        import onnxruntime as ort
        import tokenizers
        from sentence_transformers import SentenceTransformer
    except ImportError as exc:
        print(f"bench_encoder: cannot run: {exc}")
        return 1
    folder = model_folder(SMALL_MODEL)
    default_folder = model_folder(DEFAULT_MODEL)

    loads = {}
    start = time.perf_counter()
    model = SentenceTransformer(str(folder))
    loads["native"] = time.perf_counter() - start
    start = time.perf_counter()
    ref32 = NumpyBert(folder, np.float32)
    loads["numpy"] = time.perf_counter() - start
    start = time.perf_counter()
    graph = onnx_graph(folder)
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(graph, options, providers=["CPUExecutionProvider"])
    tok = tokenizers.Tokenizer.from_file(str(folder / "tokenizer.json"))
    tok.enable_truncation(model.max_seq_length)
    tok.enable_padding()
    loads["onnxruntime"] = time.perf_counter() - start

    texts = texts_of_5_to_15_tokens(model, 64)
    ids = model.tokenize_ids(texts)
    if [e.ids for e in tok.encode_batch(texts)] and any(
            [t for t, m in zip(e.ids, e.attention_mask) if m] != i for e, i in zip(tok.encode_batch(texts), ids)):
        print("bench_encoder: token ids differ from the tokenizers library")
        return 1

    def run_native(batch):
        return model.encode(batch, batch_size=32)

    def run_ort(batch):
        enc = tok.encode_batch(batch)
        feed = {"input_ids": np.array([e.ids for e in enc], dtype=np.int64),
                "attention_mask": np.array([e.attention_mask for e in enc], dtype=np.int64)}
        return session.run(None, feed)[0]

    def run_numpy(batch):
        i, m = padded(model.tokenize_ids(batch))
        return ref32.embed(i, m)

    ref64 = NumpyBert(folder, np.float64)
    want = ref64.embed(*padded(ids[:32]))
    for name, fn in (("native", run_native), ("onnxruntime", run_ort), ("numpy float32", run_numpy)):
        got = np.concatenate([fn(texts[:16]), fn(texts[16:32])])
        err = float(np.abs(got - want).max())
        print(f"check {name:14s} max |diff| vs float64 reference: {err:.2e}")
        if err > TOLERANCE:
            print(f"bench_encoder: {name} differs from the reference by {err:.2e}")
            return 1

    print(f"load: native {loads['native'] * 1e3:.1f} ms, "
          f"numpy {loads['numpy'] * 1e3:.1f} ms, "
          f"onnxruntime (graph build and session) {loads['onnxruntime'] * 1e3:.1f} ms")
    singles = texts[:32]
    results = {}
    for label, size in (("batch 1", 1), ("batch 32", 32)):
        for name, fn in (("native", run_native), ("onnxruntime", run_ort), ("numpy", run_numpy)):
            if size == 1:
                secs = per_second(lambda items: [fn([t]) for t in items], singles)
                n = len(singles)
            else:
                secs = per_second(lambda items: [fn(items[j:j + 32]) for j in range(0, len(items), 32)], texts)
                n = len(texts)
            results[(label, name)] = n / secs
        nat, onx, npy = (results[(label, k)] for k in ("native", "onnxruntime", "numpy"))
        print(f"{label:8s}: native {nat:8.1f}/s ({1e3 / nat * (1 if size == 1 else 32):6.2f} ms per call)  "
              f"onnxruntime {onx:8.1f}/s  numpy {npy:8.1f}/s  "
              f"ratio vs onnxruntime {nat / onx:.2f}x, vs numpy {nat / npy:.2f}x")
        runner.record(f"encoder {label}, against onnxruntime", f"{nat:.1f}/s", nat / onx, runner.Goal(at_least=1.5))
        runner.record(f"encoder {label}, against numpy", f"{nat:.1f}/s", nat / npy)

    # The default model is loaded after the measures above, which then see the process main's did.
    start = time.perf_counter()
    default = SentenceTransformer(str(default_folder))
    loads["default"] = time.perf_counter() - start
    print(f"load: default model {loads['default'] * 1e3:.1f} ms")
    lowest = {"all-MiniLM-L6-v2": check_agreement("all-MiniLM-L6-v2", model, folder),
              "default": check_agreement("default", default, default_folder)}
    spanish = default.encode([p[0] for p in PAIRS], normalize_embeddings=True)
    english = default.encode([p[1] for p in PAIRS], normalize_embeddings=True)
    scores = spanish @ english.T
    own, unrelated = float(np.diag(scores).min()), float(scores[~np.eye(len(PAIRS), dtype=bool)].max())
    print(f"multilingual (default): lowest translation pair {own:.3f}, highest unrelated pair {unrelated:.3f}")
    for name, value in lowest.items():
        runner.record_figure(f"encoder agreement with the float64 reference, {name} (lowest cosine)", value, "",
                             runner.Goal(at_least=AGREEMENT, on="figure"))
    runner.record_figure("default model: lowest translation pair over highest unrelated pair", own / unrelated, "x",
                         runner.Goal(at_least=1.0, on="figure"))

    # The default model against all-MiniLM-L6-v2 on the same texts (twice the layers), interleaved.
    def run_default(batch):
        return default.encode(batch, batch_size=32)

    times = {"default": [], "small": [], "tokenise": []}
    run_default(singles[:2])
    for _ in range(ROUNDS):
        for key, fn in (("default", lambda t: default.encode(t)), ("small", lambda t: model.encode(t)),
                        ("tokenise", lambda t: default.tokenize_ids([t]))):
            start = time.perf_counter()
            for t in singles:
                fn(t)
            times[key].append((time.perf_counter() - start) / len(singles))
    per_default, per_small, per_tokenise = (statistics.median(times[k]) for k in ("default", "small", "tokenise"))
    slower = per_default / per_small
    print(f"default model: {per_default * 1e3:.2f} ms per sentence, all-MiniLM-L6-v2 {per_small * 1e3:.2f} ms: "
          f"{slower:.2f}x (goal <= 2.2x); tokenising {per_tokenise * 1e6:.0f} us, "
          f"{per_tokenise / per_default:.1%} of an encode (goal <= 10%)")
    runner.record_figure("default model time per sentence over all-MiniLM-L6-v2's", slower, "x", runner.Goal(at_most=2.2, on="figure"))
    share = {}
    for label, batch in (("batch 1", singles[:1]), ("batch 32", texts[:32])):
        tok_secs = per_second(lambda items: default.tokenize_ids(items), batch)
        enc_secs = per_second(lambda items: default.encode(items, batch_size=32), batch)
        share[label] = tok_secs / enc_secs
        print(f"default model {label}: tokenising {tok_secs * 1e6:.0f} us of an encode of {enc_secs * 1e3:.2f} ms "
              f"({share[label]:.1%})")
        runner.record_figure(f"default model tokenising share of an encode, {label}", share[label] * 100, "%",
                             runner.Goal(at_most=10, on="figure"))
    return 0


if __name__ == "__main__":
    runner.main(main)
