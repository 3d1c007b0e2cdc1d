"""Cost of the streamed NL Chat route: a chat of 200 sentences answered by a stand-in pipeline with
4 KB answers (each with a chart script holding line-break tags), served by uvicorn on 127.0.0.1.
Route 2 with the native show-page driver against a plain-Python driver and handler written from the
same rules, side by side in one run: time to the first byte and chunks per second; then the driver
alone, without HTTP. The outputs are checked equal first.

Run with `make bench` (or `.venv/bin/python bench/bench_chat_stream.py`)."""

import html
import os
import re
import sys
import threading
import time
import traceback
import types

import runner

SENTENCES = 200
PIPELINE = "kestrum.modules.nlp.nlp_chat_logic.quavel"

# ---- the stand-in pipeline ------------------------------------------------------------------------


_ANSWERS: dict[str, str] = {}


def _answer_html(text: str) -> str:
    """The answer of a sentence, built once: the stand-in costs the same, next to nothing, for both."""
    cached = _ANSWERS.get(text)
    if cached is None:
        cached = _ANSWERS[text] = _build_answer(text)
    return cached


def _build_answer(text: str) -> str:
    rows = "".join(f"<tr><td>{i}</td><td>{html.escape(text)}</td><td>{i * 7.5:.2f}</td></tr>" for i in range(40))
    script = "<script>Plotly.newPlot('c', [{x: [1,2,3]<br>, y: [4,5,6]}]<br/>, {title: 'chart'});</script>"
    body = f'<div class="answer"><table>{rows}</table>{script}</div>'
    return (body + " " * 4096)[:4096] if len(body) < 4096 else body


def install_pipeline():
    module = types.ModuleType(PIPELINE)

    def parse_and_execute_actions_for_all_sentences(self, entity, **kwargs):
        sro = kwargs["SRO_sentence_schemas_in_all_ask_sentences"]
        return [_answer_html(entity.nl_sentence), sro, [], sro, kwargs["LLM_VuvedEdizIrid"], "select",
                kwargs["DbConnector_entity"]]

    module.parse_and_execute_actions_for_all_sentences = parse_and_execute_actions_for_all_sentences
    module.collect_delimit_SVO_structures_of_sentences = lambda sentences, connector=None: []
    sys.modules[PIPELINE] = module
    return module


# ---- the reference: the same driver and handler in plain Python ------------------------------------

_SCRIPT_RE = re.compile(r"(?is)(<script\b[^>]*>)(.*?)(</script>)")
_BR_RE = re.compile(r"(?i)<br\s*/?>")
_SEPARATOR = '<div style="margin:20px 0;border-top:9px solid var(--dw-border-secondary,#d1d5db);"></div>'
_FIELD_STYLE = ('<style>.dw-editable-input::placeholder{color:var(--dw-input-placeholder,#9aa7b5);opacity:1;}'
                '.dw-editable-input--compact{height:36px;overflow-y:hidden;transition:height .15s ease, border-color '
                '.15s ease, box-shadow .15s ease;resize:none;}.dw-editable-input--compact:focus{height:84px;'
                'overflow-y:auto;}</style><div class="dw-editable-field" style="min-width:0;display:flex;'
                'flex-direction:')


def py_field(eid, attr, label, value, compact=False):
    safe_value = html.escape(value) if value else ""
    safe_label = html.escape(label) if label else html.escape(attr)
    placeholder = html.escape("Ask in natural language\u2026" if attr == "nl_sentence"
                              else "Add a follow up question (LLM specific)\u2026")
    label_html = "" if compact else (
        '<label style="display:block;font-size:12px;font-weight:600;color:var(--dw-text-tertiary,#6b7280);'
        f'margin:0 0 4px 4px;text-align:left;">{safe_label}</label>')
    return (f'{_FIELD_STYLE}{"row" if compact else "column"};{"align-items:center;" if compact else ""}">{label_html}'
            f'<textarea class="dw-editable-input{" dw-editable-input--compact" if compact else ""}" data-eid="{eid}" '
            f'data-attr="{attr}" rows="{"1" if compact else "3"}" placeholder="{placeholder}" style="width:100%;'
            f'flex:1 1 auto;min-width:0;box-sizing:border-box;min-height:{"36px" if compact else "84px"};resize:'
            f'{"none" if compact else "vertical"};border:1px solid var(--dw-border,#dbe3ef);border-radius:20px;'
            f'padding:{"4px 8px" if compact else "14px 18px"};font-family:inherit;font-size:15px;line-height:1.5;'
            'background:var(--dw-bg-secondary,#f5fbff);color:var(--dw-text-primary,#0f172a);box-shadow:0 1px 4px '
            'rgba(15,23,42,0.06);outline:none;transition:border-color .15s ease, box-shadow .15s ease;">'
            f'{safe_value}</textarea></div>')


def py_row(eid, nl_sentence, nl_asks_sentence, compact=False):
    return ('<div style="margin:0 0 6px;display:grid;align-items:start;grid-template-columns:7fr 3fr;gap:6px;'
            'width:100%;">' + py_field(eid, "nl_sentence", "NL Sentence", nl_sentence, compact)
            + py_field(eid, "nl_asks_sentence", "Asks Sentence", nl_asks_sentence, compact) + "</div>")


def py_repair(view_html):
    if not view_html or "<br" not in view_html or "<script" not in view_html:
        return view_html
    return _SCRIPT_RE.sub(lambda m: m.group(1) + _BR_RE.sub("\n", m.group(2)) + m.group(3), view_html)


def py_iter_nlchat(nl_chat_entity, target_entities=None):
    """The chat show-page driver in plain Python (a generator), from the same rules as quillet's."""
    import sqlalchemy as sa

    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLSentence, has_nl_sentence
    from kestrum.modules.nlp.nlp_chat_logic import jaspel, vinsk
    from kestrum.modules.nlp.platform import db, elbram, orrin, tamberl

    config = tamberl.dw_obtain_config()
    connector = tamberl.dw_obtain_db_connector(nl_chat_entity, config["nlp"]["default_database_name"])[0]
    agents = config.getboolean("nlp", "use_agentic_planner_and_deterministic_executor") or \
        config.getboolean("nlp", "use_workflow_agent")
    external = config.getboolean("nlp", "enable_nlp_using_external_libraries")
    yield "<!--stream_start-->"
    registry = jaspel.NamedDatasetRegistry()
    tools = None
    assert not agents
    sro, delimit = [], []
    session = Session(db.get_engine(), expire_on_commit=False)
    try:
        sentences = session.execute(sa.select(NLSentence).join(has_nl_sentence, has_nl_sentence.eid_to == NLSentence.eid)
                                    .where(has_nl_sentence.eid_from == int(nl_chat_entity.eid))
                                    .order_by(NLSentence.eid)).scalars().all()
        yield "<!--dw-nlchat-sentences:" + ",".join(str(s.eid) for s in sentences) + "-->"
        needed = {vinsk.spacy_model_name_for_locale(s.nl_sentence_language or "en", external) for s in sentences}
        missing = sorted(n for n in needed if n and not elbram.is_spacy_model_available(n))
        if missing:
            notice = html.escape(orrin._("Downloading the language model(s) needed to answer this chat: {models}. "
                                         "This is a one-time download and may take several minutes.")
                                 .replace("{models}", ", ".join(missing)))
            yield ('<div style="padding:10px 14px;margin:8px 0;border-radius:6px;background:#fff8e1;border:1px solid '
                   f'#f0c36d;color:#7a5b00;font-size:0.9em">\u23f3 {notice}</div>')
        pipeline = sys.modules[PIPELINE]
        for index, sentence in enumerate(sentences):
            eid = "" if sentence.eid is None else str(sentence.eid)
            if index:
                yield _SEPARATOR
            yield f"<!--dw-sentence:{eid}:start-->"
            yield py_row(eid, sentence.nl_sentence or "", sentence.nl_asks_sentence or "", compact=True)
            try:
                result = pipeline.parse_and_execute_actions_for_all_sentences(
                    sentence, sentence, execute_dw_commands=True, LLM_VuvedEdizIrid=registry, agent_tools=tools,
                    SRO_sentence_schemas_in_all_ask_sentences=sro, DbConnector_entity=connector,
                    target_entities=target_entities, SVO_sub_sentences_structures_to_append_to_sentences=delimit)
                view = py_repair(result[0])
                sro, registry, connector = result[1], result[4], result[6]
            except Exception as exc:  # noqa: BLE001
                tamberl.dw_log(1, "An error has occurred answering NLSentence", eid, exc)
                tamberl.dw_log(1, traceback.format_exc())
                view = "card"
            yield f"<!--dw-sentence-answer:{eid}:start-->"
            yield view
            yield f"<!--dw-sentence-answer:{eid}:end-->"
            yield f"<!--dw-sentence:{eid}:end-->"
    finally:
        session.close()


def add_reference_route(app):
    import anyio
    from fastapi import Depends, HTTPException, Request
    from fastapi.responses import StreamingResponse

    from corvane_framework.db import get_session
    from corvane_framework.orm import Session, select
    from corvane_framework.utils.orrin import set_request_locale
    from kestrum.modules.nlp.models import NLChat

    async def reference_stream(nl_chat_eid: int, request: Request, lang: str | None = None,
                               session: Session = Depends(get_session)):
        chat = session.exec(select(NLChat).where(NLChat.eid == nl_chat_eid)).first()
        if chat is None:
            raise HTTPException(status_code=404, detail="NLChat not found")
        set_request_locale(lang)

        async def _generate():
            stream = py_iter_nlchat(chat)
            marker = object()
            try:
                while True:
                    chunk = await anyio.to_thread.run_sync(next, stream, marker)
                    if chunk is marker:
                        return
                    yield chunk
            finally:
                stream.close()

        return StreamingResponse(_generate(), media_type="text/html",
                                 headers={"Cache-Control": "no-cache", "X-Accel-Buffering": "no"})

    app.add_api_route("/ref/nlchat/{nl_chat_eid}/stream", reference_stream, methods=["GET"])


# ---- the run ---------------------------------------------------------------------------------------


def measure_http(client, url):
    """One request: (time to the first body byte, total time, body)."""
    start = time.perf_counter()
    first = None
    parts = []
    with client.stream("GET", url) as response:
        for part in response.iter_raw():
            if first is None:
                first = time.perf_counter() - start
            parts.append(part)
    return first, time.perf_counter() - start, b"".join(parts).decode("utf-8")


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def main() -> int:
    workdir = runner.work_folder(prefix="bench-chat-stream-")
    os.chdir(workdir)
    os.environ["CORVANE_AUTH_DISABLED"] = "1"
    install_pipeline()

    import uvicorn
    from fastapi import FastAPI

    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models as models
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk
    import kestrum.modules.nlp.pelmar as pelmar
    import kestrum.modules.nlp.platform.elbram as elbram
    import kestrum.modules.nlp.views.quillet as quillet
    from corvane_framework import auth
    from corvane_framework.orm import Session, SQLModel

    vinsk.spacy_model_name_for_locale = lambda locale, high: f"{locale}_model"
    elbram.is_spacy_model_available = lambda name: True

    engine = host_db.create_host_engine(f"sqlite:///{workdir}/host.db")
    SQLModel.metadata.create_all(engine)
    host_db.set_engine(engine)
    with Session(engine, expire_on_commit=False) as s:
        chat = models.NLChat(nl_chat_name="bench")
        s.add(chat)
        s.flush()
        for i in range(SENTENCES):
            sentence = models.NLSentence(nl_sentence=f"list the invoices of customers in city {i} & <more>")
            s.add(sentence)
            s.flush()
            s.add(models.has_nl_sentence(eid_from=chat.eid, eid_to=sentence.eid))
        s.commit()

    # The driver alone.
    native = "".join(quillet.iter_nlchat_custom_view_content(chat))
    reference = "".join(py_iter_nlchat(chat))
    if native != reference:
        print("driver outputs differ", file=sys.stderr)
        return 1

    def best(fn, repeats=5):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        return min(times)

    t_native = best(lambda: sum(1 for _ in quillet.iter_nlchat_custom_view_content(chat)))
    t_python = best(lambda: sum(1 for _ in py_iter_nlchat(chat)))

    # Over HTTP.
    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    app.include_router(pelmar.router, prefix="/api")
    add_reference_route(app)
    from browser_support import free_port  # noqa: E402

    port = free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.02)
    base = f"http://127.0.0.1:{port}"
    try:
        import httpx

        runs = {"native": [], "python": []}
        urls = {"native": f"{base}/api/nlchat/{chat.eid}/custom_content/stream",
                "python": f"{base}/ref/nlchat/{chat.eid}/stream"}
        with httpx.Client(timeout=120) as client:
            for _ in range(7):  # interleaved rounds; the medians are compared
                for name, url in urls.items():
                    runs[name].append(measure_http(client, url))
        results = {name: (median([r[0] for r in rs]), median([r[1] for r in rs]), rs[-1][2])
                   for name, rs in runs.items()}
    finally:
        server.should_exit = True
        thread.join(timeout=10)
    if results["native"][2] != results["python"][2] or results["native"][2] != native:
        a, b = results["native"][2], results["python"][2]  # noqa: F841
        i = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
        print("HTTP bodies differ at", i, len(a), len(b), len(native), repr(a[i - 80:i + 80]), repr(b[i - 80:i + 80]), file=sys.stderr)
        return 1
    chunks = sum(1 for _ in quillet.iter_nlchat_custom_view_content(chat))
    nf, nt = results["native"][0], results["native"][1]
    pf, pt = results["python"][0], results["python"][1]
    print(f"chat of {SENTENCES} sentences, 4 KB answers, {chunks} chunks, {len(native) / 1e6:.2f} MB (medians of 7 rounds)")
    print(f"route 2 over uvicorn: native  first byte {nf * 1e3:7.2f} ms, {chunks / nt:9.0f} chunks/s")
    print(f"                      python  first byte {pf * 1e3:7.2f} ms, {chunks / pt:9.0f} chunks/s")
    print(f"                      ratio   {pt / nt:.2f}x chunks/s, first byte {'no later' if nf <= pf else 'later'}"
          f" ({pf / nf:.2f}x)")
    print(f"driver alone: native {t_native * 1e3:.1f} ms, python {t_python * 1e3:.1f} ms, ratio {t_python / t_native:.2f}x")
    runner.record("chat stream over uvicorn, chunks per second", f"{chunks / nt:.0f} chunks/s", pt / nt)
    # the first byte no later than the reference's
    runner.record("chat stream over uvicorn, first byte", f"{nf * 1e3:.2f} ms", pf / nf)
    runner.record("chat stream driver alone", f"{t_native * 1e3:.1f} ms", t_python / t_native)
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    runner.main(main)
