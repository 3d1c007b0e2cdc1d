"""Fixtures of the connector and SQL execution tests: the session's database servers."""
from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from db_servers import chinook_sqlite_file, mariadb_server, postgres_server  # noqa: E402,F401
