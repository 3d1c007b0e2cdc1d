"""Per-call overhead of the chat-client layer: ChatOpenAI.invoke against a local fake provider, beside the
same request sent with bare httpx (a pooled client, the same body), in one run.

Run: .venv/bin/python bench/bench_llm_layer.py
"""
from __future__ import annotations

import json
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import httpx  # noqa: E402
from fake_llm import FakeLLMServer, chat_completion  # noqa: E402

import langchain_openai  # noqa: E402
from langchain_openai import ChatOpenAI  # noqa: E402

import runner  # noqa: E402

ROUNDS = 400
WARMUP = 50


def median_ms(call) -> float:
    for _ in range(WARMUP):
        call()
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1000.0


def main() -> int:
    server = FakeLLMServer()
    try:
        server.route("POST", "/v1/chat/completions", chat_completion("Paris"))
        langchain_openai.OPENAI_API_BASE = server.url + "/v1"
        model = ChatOpenAI(model="gpt-test", api_key="sk-bench", temperature=0)
        bare = httpx.Client(timeout=120)
        url = server.url + "/v1/chat/completions"
        body = {"model": "gpt-test", "messages": [{"role": "user", "content": "Capital of France?"}], "temperature": 0.0}
        headers = {"authorization": "Bearer sk-bench", "content-type": "application/json"}

        def ours():
            return model.invoke("Capital of France?")

        def reference():
            response = bare.post(url, content=json.dumps(body).encode(), headers=headers)
            response.raise_for_status()
            return response.json()["choices"][0]["message"]["content"]

        if ours().content != reference():
            print("results differ", file=sys.stderr)
            return 1
        if server.requests[-1].json != server.requests[-2].json:
            print("request bodies differ", file=sys.stderr)
            return 1
        # Interleave the two measurements so both see the same machine load.
        ref_a = median_ms(reference)
        ours_a = median_ms(ours)
        ref_b = median_ms(reference)
        ours_b = median_ms(ours)
        ref, mine = min(ref_a, ref_b), min(ours_a, ours_b)
        print(f"bare httpx (reference): {ref:.3f} ms median per call")
        print(f"ChatOpenAI.invoke:      {mine:.3f} ms median per call")
        print(f"overhead: {mine - ref:.3f} ms per call (goal <= 0.3 ms); ratio {ref / mine:.2f}x of the bare call's speed")
        runner.record_figure("ChatOpenAI.invoke overhead over bare httpx, per call", mine - ref, "ms",
                             runner.Goal(at_most=0.3, on="figure"), ref / mine)
        bare.close()
        model.close()
        return 0
    finally:
        server.close()


if __name__ == "__main__":
    runner.main(main)
