"""The encoder releases the GIL while it works and gives the same results from many threads."""
import threading
import time

import numpy as np

TEXTS = [f"Show the invoices of customer number {i} sorted by total" + " and date" * (i % 7) for i in range(24)]


def test_four_threads_give_the_serial_results(model):
    serial = model.encode(TEXTS, batch_size=5)
    results, errors = {}, []
    start = threading.Barrier(4)

    def work(n):
        try:
            start.wait()
            for _ in range(3):
                results.setdefault(n, []).append(model.encode(TEXTS, batch_size=5))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(np.array_equal(r, serial) for runs in results.values() for r in runs)


def test_other_python_threads_run_while_one_encodes(model):
    long_texts = [" ".join(["revenue"] * 250)] * 48
    done = threading.Event()

    def encode():
        model.encode(long_texts)
        done.set()

    worker = threading.Thread(target=encode)
    ticks = 0
    worker.start()
    time.sleep(0.01)
    began = time.perf_counter()
    while not done.is_set():
        ticks += 1
    elapsed = time.perf_counter() - began
    worker.join()
    # With the GIL held through the forward pass this loop would barely advance.
    assert elapsed > 0.05 and ticks > 10000
