"""Loading the entity adapter alone leaves the schema loader and the database toolkit to the calls."""
import json
import os
import subprocess
import sys


def test_loading_tarrow_imports_neither_grellin_nor_sqlalchemy():
    code = ("import json, sys\n"
            "import kestrum.modules.nlp.nlp_agentic_logic.tarrow as t\n"
            "print(json.dumps([m for m in ('sqlalchemy', 'kestrum.modules.nlp.nlp_chat_logic.grellin') "
            "if m in sys.modules] + [t._display_label('PlanMejora', is_model=True, locale='en')]))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert json.loads(out.stdout.strip().splitlines()[-1]) == ["Plan Mejora"], out.stderr
