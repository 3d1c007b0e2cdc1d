"""Helpers of the LLM tests."""


class Recorder:
    """Stands in for a client class: keeps the keywords it was built with, in order."""

    built: list = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Recorder.built.append(self)


def write_llm_settings(workdir, **values):
    lines = ["[LLM]"] + [f"{k} = {v}" for k, v in values.items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")
