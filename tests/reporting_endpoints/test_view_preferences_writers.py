"""The writers of views_preferences.json at the same time: threads of one process and several processes
lose nothing, and a process killed while it writes leaves the old or the new file, never a torn one."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from reporting_support import dashboard_tabs, read_prefs

PAGES = ["__answers_calvet__", "__nl_analytical_queries_reporting__", "__deterministic_plans_savings__"]
TWO = ["kestrum:chart:confidence-by-month", "kestrum:chart:confidence-by-plan"]


@pytest.fixture(scope="module")
def sentences_for_threads(app):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLSentence

    with Session(app.engine) as session:
        records = [NLSentence(nl_sentence=f"question {n}") for n in range(8)]
        session.add_all(records)
        session.commit()
        return [r.eid for r in records]


def test_eight_threads_seeding_pinning_and_configuring_lose_nothing(client, pelmar, sentences_for_threads):
    from corvane_framework.orm import Session

    rounds = 6
    errors = []
    start = threading.Barrier(8)

    def work(n):
        try:
            start.wait()
            for r in range(rounds):
                pelmar.seed_dashboard_charts(body={"tab_name": f"charts {n}-{r}", "panel_models": TWO})
                pelmar.seed_dashboard_charts(body={"tab_name": "shared", "panel_models": [TWO[n % 2]]})
                with Session(client.engine) as session:
                    pelmar.add_nlsentences_to_dashboard(
                        body={"sentence_eids": [sentences_for_threads[n]], "tab_names": [f"pins {n}", "Everyone"]},
                        session=session)
                pelmar.get_reporting_page_config(page=PAGES[(n + r) % 3])
        except BaseException as error:  # noqa: BLE001  (reported below)
            errors.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    document = read_prefs()
    tabs = {t["name"]: t for t in dashboard_tabs(document)}
    assert len(tabs) == len(dashboard_tabs(document)) == 8 * rounds + 1 + 8 + 1
    for n in range(8):
        for r in range(rounds):
            assert [c["model"] for c in tabs[f"charts {n}-{r}"]["cells"]] == TWO
        assert [c["model"] for c in tabs[f"pins {n}"]["cells"]] == [f"kestrum:nlsentence:{sentences_for_threads[n]}"]
    assert sorted(c["model"] for c in tabs["shared"]["cells"]) == sorted(TWO)
    everyone = tabs["Everyone"]["cells"]
    assert sorted(c["row"] for c in everyone) == list(range(8))
    assert {c["model"] for c in everyone} == {f"kestrum:nlsentence:{e}" for e in sentences_for_threads}
    assert all("ReportingLayoutGrid" in document["user:all"][page] for page in PAGES)
    leftovers = [p.name for p in Path.cwd().iterdir() if p.name.endswith(".tmp")]
    assert leftovers == []


# A process of its own seeding tabs through the module, from the working directory given.
WRITER = textwrap.dedent("""
    import os, sys
    os.chdir(sys.argv[1])
    import kestrum.modules.nlp.pelmar as pelmar
    prefix, count = sys.argv[2], int(sys.argv[3])
    print("ready", flush=True)
    n = 0
    while count < 0 or n < count:
        pelmar.seed_dashboard_charts(body={"tab_name": f"{prefix} {n}", "panel_models": None})
        n += 1
""")


def writer(workdir, prefix, count):
    env = dict(os.environ)
    return subprocess.Popen([sys.executable, "-c", WRITER, str(workdir), prefix, str(count)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_processes_writing_at_once_lose_no_tab(workdir):
    procs = [writer(workdir, name, 15) for name in ("left", "right", "middle")]
    for p in procs:
        out, err = p.communicate(timeout=180)
        assert p.returncode == 0, err
    names = [t["name"] for t in dashboard_tabs(read_prefs())]
    assert sorted(names) == sorted(f"{who} {n}" for who in ("left", "right", "middle") for n in range(15))


def test_a_writer_killed_mid_write_leaves_a_whole_file(workdir):
    path = workdir / "views_preferences.json"
    seen = 0
    for round_ in range(3):
        proc = writer(workdir, f"round{round_}", -1)
        assert proc.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 60
        # Let the document grow past some writes, then kill it at a moment of its own choosing.
        while time.monotonic() < deadline:
            if path.exists() and path.stat().st_size > 20000 * (round_ + 1):
                break
            time.sleep(0.01)
        time.sleep(0.003 * (round_ + 1))
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(30)
        document = json.loads(path.read_text(encoding="utf-8"))  # never torn
        tabs = dashboard_tabs(document)
        assert len(tabs) >= seen and all(len(t["cells"]) == 10 for t in tabs)
        seen = len(tabs)
    assert seen > 0
