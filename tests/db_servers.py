"""Throwaway database servers for connector tests, started once per test session.

Import the fixtures into a conftest.py (``from db_servers import postgres_server, ...``):

- ``postgres_server``: a PostgreSQL cluster (Debian's postgresql 15) on 127.0.0.1, with the Chinook
  database ``chinook`` owned by a login role with a password;
- ``mariadb_server``: a MariaDB server on 127.0.0.1 with a database ``chinook`` (all eleven Chinook tables
  copied from the Chinook SQLite file, with their primary and foreign keys and SQLite's table and column
  names) and a user with a password;
- ``chinook_sqlite_file``: a private copy of the Chinook SQLite file.

Each server lives in a temporary folder, listens on a free loopback port (its unix socket stays in that
folder) and is stopped, and its folder removed, at the end of the session. When a server's binaries are
missing the tests that need it are skipped; with CI=true they fail instead.
"""
from __future__ import annotations

import os
import shlex
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent


# The Chinook sample database (MIT licence, kept beside the data) travels with the tests.
CHINOOK_DIR = REPO / "tests" / "data" / "chinook"



def _postgres_bin() -> Path:
    """KESTRUM_PG_BIN, else the newest Debian PostgreSQL installation (15 here)."""
    if os.environ.get("KESTRUM_PG_BIN"):
        return Path(os.environ["KESTRUM_PG_BIN"])
    found = [p.parent for p in Path("/usr/lib/postgresql").glob("*/bin/initdb")]
    found.sort(key=lambda p: int(p.parent.name) if p.parent.name.isdigit() else 0)
    return found[-1] if found else Path("/usr/lib/postgresql/15/bin")


PG_BIN = _postgres_bin()
# A password with the characters that need care in a URL.
SERVER_PASSWORD = "s3cr@t:/%pw"
SERVER_USER = "kestrum"
# The eleven tables of Chinook, as the SQLite file names them.
CHINOOK_TABLES = ("Artist", "Album", "Genre", "MediaType", "Track", "Employee", "Customer", "Invoice",
                  "InvoiceLine", "Playlist", "PlaylistTrack")


@dataclass
class DbServer:
    kind: str  # "Postgres" or "Mariadb" (a DbConnector server type)
    host: str
    port: int
    user: str
    password: str
    database: str
    socket_dir: str
    root: str
    log_file: str
    extra: dict = field(default_factory=dict)

    def sqlalchemy_url(self, database: str | None = None) -> str:
        """A URL for SQLAlchemy (and CORVANE_DATABASE_URL) that reaches `database` (default: Chinook)."""
        from sqlalchemy.engine import URL

        if self.kind == "Postgres":
            driver, query = "postgresql+psycopg2", {}
        else:
            driver, query = "mysql+pymysql", {"charset": "utf8mb4"}
        url = URL.create(driver, username=self.user, password=self.password, host=self.host, port=self.port,
                         database=database or self.database, query=query)
        return url.render_as_string(hide_password=False)

    def create_database(self, name: str) -> str:
        """Creates an empty database `name` (letters, digits and _) owned by the server's user and
        returns its SQLAlchemy URL."""
        from sqlalchemy import create_engine

        if not name.replace("_", "").isalnum():
            raise ValueError(f"not a plain database name: {name!r}")
        engine = create_engine(self.sqlalchemy_url("postgres" if self.kind == "Postgres" else None),
                               isolation_level="AUTOCOMMIT")
        try:
            with engine.connect() as conn:
                quoted = f'"{name}"' if self.kind == "Postgres" else f"`{name}`"
                conn.exec_driver_sql(f"CREATE DATABASE {quoted}")
        finally:
            engine.dispose()
        return self.sqlalchemy_url(name)

    def connector_fields(self, **overrides) -> dict:
        """Keyword arguments for a DbConnector that reaches this server."""
        values = dict(
            database_server_type=self.kind,
            host_name=self.host,
            database_host_port=self.port,
            database_user_name=self.user,
            database_password=self.password,
            database_name=self.database,
        )
        values.update(overrides)
        return values


def _in_ci() -> bool:
    return os.environ.get("CI", "").strip().lower() == "true"


def _unavailable(message: str):
    if _in_ci():
        pytest.fail(f"{message} (CI=true: server tests must run)", pytrace=False)
    pytest.skip(message)


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _as_user(user: str, argv: list[str]) -> list[str]:
    """argv run as `user` when we are root (initdb and pg_ctl refuse root)."""
    if os.geteuid() == 0:
        return ["runuser", "-u", user, "--", *argv]
    return argv


def _chown(path: str, user: str) -> None:
    if os.geteuid() == 0:
        shutil.chown(path, user=user, group=None)


def _run(argv: list[str], *, env=None, timeout=120, what="command") -> subprocess.CompletedProcess:
    result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"{what} failed ({result.returncode}): {result.stderr.strip() or result.stdout.strip()}")
    return result


def _server_folder() -> str | None:
    """Where a server's data folder goes: $KESTRUM_TEST_SERVER_TMPDIR when set (tools/run_tests.py
    names the disk's temporary folder there when the tests' own temporary files are in memory), else
    the temporary folder."""
    return os.environ.get("KESTRUM_TEST_SERVER_TMPDIR") or None


def _tail(path: str, lines: int = 30) -> str:
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def _watch(server: DbServer, stop: str) -> None:
    """Stops the server with the shell command `stop` should this test process end without stopping it
    (a worker killed, a crash): a watcher in a session of its own polls the process and, once it is gone,
    runs `stop` and removes the server's folder. A normal stop removes the folder first, and the watcher
    then only ends."""
    script = (f"while kill -0 {os.getpid()} 2>/dev/null; do sleep 1; done; "
              f"if [ -d {shlex.quote(server.root)} ]; then {stop}; rm -rf {shlex.quote(server.root)}; fi")
    subprocess.Popen(["sh", "-c", script], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, start_new_session=True)


# ---------------------------------------------------------------------------------------------
# PostgreSQL


def _start_postgres() -> DbServer:
    root = tempfile.mkdtemp(prefix="kpg-", dir=_server_folder())
    os.chmod(root, 0o755)
    _chown(root, "postgres")
    data = os.path.join(root, "data")
    log_file = os.path.join(root, "server.log")
    port = _free_port()
    server = DbServer("Postgres", "127.0.0.1", port, SERVER_USER, SERVER_PASSWORD, "chinook", root, root, log_file)
    try:
        _run(_as_user("postgres", [str(PG_BIN / "initdb"), "-D", data, "-U", "postgres", "-E", "UTF8",
                                   "--locale=C", "--no-sync", "--auth-local=trust",
                                   "--auth-host=scram-sha-256"]), what="initdb")
        options = (f"-c listen_addresses=127.0.0.1 -c port={port} -c unix_socket_directories={root} "
                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off "
                   # No autovacuum worker may be connected to a scratch database when a test drops it:
                   # the tests' role may not end a worker's session (DROP DATABASE ... WITH (FORCE)).
                   "-c autovacuum=off")
        _run(_as_user("postgres", [str(PG_BIN / "pg_ctl"), "-D", data, "-l", log_file, "-o", options,
                                   "-w", "-t", "60", "start"]), what="pg_ctl start")
        psql = [str(PG_BIN / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", root, "-p", str(port)]
        _run([*psql, "-U", "postgres", "-d", "postgres", "-c",
              f"CREATE ROLE {SERVER_USER} LOGIN CREATEDB PASSWORD '{SERVER_PASSWORD}'"], what="create role")
        # The script creates the database itself and reconnects to it: run it as the new role over
        # TCP, so that the role owns every table (and its password is checked on the way).
        env = dict(os.environ, PGPASSWORD=SERVER_PASSWORD)
        _run([str(PG_BIN / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(port),
              "-U", SERVER_USER, "-d", "postgres", "-f", str(CHINOOK_DIR / "Chinook_PostgreSql.sql")],
             env=env, timeout=300, what="loading Chinook")
    except Exception as exc:
        log = _tail(log_file)
        _stop_postgres(server)
        raise RuntimeError(f"PostgreSQL test server did not start: {exc}\n{log}") from exc
    _watch(server, shlex.join(_as_user("postgres", [str(PG_BIN / "pg_ctl"), "-D", data, "-m", "immediate", "-w",
                                                    "stop"])) + " >/dev/null 2>&1")
    return server


def _stop_postgres(server: DbServer) -> None:
    data = os.path.join(server.root, "data")
    if os.path.exists(os.path.join(data, "postmaster.pid")):
        subprocess.run(_as_user("postgres", [str(PG_BIN / "pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop"]),
                       capture_output=True, timeout=60)
    shutil.rmtree(server.root, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres_server():
    if not (PG_BIN / "initdb").exists() or not (PG_BIN / "pg_ctl").exists():
        _unavailable(f"PostgreSQL binaries not found under {PG_BIN} (apt-get install postgresql)")
    if not (CHINOOK_DIR / "Chinook_PostgreSql.sql").exists():
        _unavailable(f"Chinook PostgreSQL script not found in {CHINOOK_DIR}")
    server = _start_postgres()
    try:
        yield server
    finally:
        _stop_postgres(server)


# ---------------------------------------------------------------------------------------------
# MariaDB


def _mariadb_binary(*names: str) -> str | None:
    for name in names:
        found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin")
        if found:
            return found
    return None


def _start_mariadb(install_db: str, server_bin: str) -> DbServer:
    import pymysql

    root = tempfile.mkdtemp(prefix="kmy-", dir=_server_folder())
    os.chmod(root, 0o755)
    _chown(root, "mysql")
    data = os.path.join(root, "data")
    sock = os.path.join(root, "mysqld.sock")
    log_file = os.path.join(root, "server.log")
    port = _free_port()
    server = DbServer("Mariadb", "127.0.0.1", port, SERVER_USER, SERVER_PASSWORD, "chinook", root, root, log_file)
    # A temporary folder of its own: servers set up at once (test workers) would clash on the names of
    # their temporary tables in a shared one.
    tmp = os.path.join(root, "tmp")
    os.mkdir(tmp)
    _chown(tmp, "mysql")
    try:
        _run([install_db, "--no-defaults", "--user=mysql", f"--datadir={data}", "--skip-test-db",
              "--auth-root-authentication-method=normal", "--skip-name-resolve", f"--tmpdir={tmp}"],
             timeout=180, what="mariadb-install-db")
        process = subprocess.Popen(
            [server_bin, "--no-defaults", "--user=mysql", f"--datadir={data}", f"--socket={sock}",
             f"--port={port}", "--bind-address=127.0.0.1", f"--pid-file={os.path.join(root, 'mysqld.pid')}",
             f"--log-error={log_file}", "--skip-name-resolve", "--skip-log-bin", f"--tmpdir={tmp}",
             "--innodb-buffer-pool-size=32M", "--innodb-flush-log-at-trx-commit=0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        server.extra["process"] = process
        deadline = time.monotonic() + 60
        admin = None
        while admin is None:
            if process.poll() is not None:
                raise RuntimeError(f"mariadbd exited with {process.returncode}")
            try:
                admin = pymysql.connect(unix_socket=sock, user="root", password="", autocommit=True)
            except pymysql.err.OperationalError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        with admin, admin.cursor() as cur:
            cur.execute("CREATE DATABASE chinook CHARACTER SET utf8mb4")
            for host in ("127.0.0.1", "localhost"):
                cur.execute(f"CREATE USER '{SERVER_USER}'@'{host}' IDENTIFIED BY %s", (SERVER_PASSWORD,))
                cur.execute(f"GRANT ALL PRIVILEGES ON chinook.* TO '{SERVER_USER}'@'{host}'")
                # Databases of the tests' own (DbServer.create_database): names beginning with test_.
                cur.execute(f"GRANT ALL PRIVILEGES ON `test\\_%`.* TO '{SERVER_USER}'@'{host}'")
        _load_chinook_into_mariadb(server)
    except Exception as exc:
        log = _tail(log_file)
        _stop_mariadb(server)
        raise RuntimeError(f"MariaDB test server did not start: {exc}\n{log}") from exc
    _watch(server, f"kill {process.pid} 2>/dev/null; sleep 5; kill -9 {process.pid} 2>/dev/null")
    return server


def _load_chinook_into_mariadb(server: DbServer) -> None:
    """Copies the whole Chinook database from the SQLite file, as the server's own user over TCP: every
    table with its primary key, foreign keys and rows."""
    from sqlalchemy import MetaData, create_engine
    from sqlalchemy.engine import URL

    source = create_engine(f"sqlite:///{CHINOOK_DIR / 'Chinook_Sqlite.sqlite'}")
    target = create_engine(URL.create("mysql+pymysql", username=server.user, password=server.password,
                                      host=server.host, port=server.port, database=server.database,
                                      query={"charset": "utf8mb4"}))
    try:
        metadata = MetaData()
        metadata.reflect(source, only=list(CHINOOK_TABLES))
        missing = set(CHINOOK_TABLES) - set(metadata.tables)
        if missing:
            raise RuntimeError(f"Chinook SQLite file lacks tables {sorted(missing)}")
        metadata.create_all(target)
        with source.connect() as src, target.begin() as dst:
            # Employee refers to itself (ReportsTo): rows go in whole tables, keys checked at the end.
            dst.exec_driver_sql("SET FOREIGN_KEY_CHECKS = 0")
            for table in metadata.sorted_tables:
                rows = [dict(r._mapping) for r in src.execute(table.select())]
                if rows:
                    dst.execute(table.insert(), rows)
            dst.exec_driver_sql("SET FOREIGN_KEY_CHECKS = 1")
        _check_chinook_copy(source, target)
    finally:
        source.dispose()
        target.dispose()


def _check_chinook_copy(source, target) -> None:
    """Every table holds as many rows as in SQLite and every foreign key finds its row."""
    from sqlalchemy import inspect, text

    with source.connect() as src, target.connect() as dst:
        for table in CHINOOK_TABLES:
            want = src.execute(text(f'SELECT count(*) FROM "{table}"')).scalar()
            got = dst.execute(text(f"SELECT count(*) FROM `{table}`")).scalar()
            if want != got:
                raise RuntimeError(f"Chinook table {table}: {got} rows copied of {want}")
        inspector = inspect(target)
        for table in CHINOOK_TABLES:
            for fk in inspector.get_foreign_keys(table):
                pairs = zip(fk["constrained_columns"], fk["referred_columns"])
                joins = " AND ".join(f"p.`{r}` = c.`{c}`" for c, r in pairs)
                present = " AND ".join(f"c.`{c}` IS NOT NULL" for c in fk["constrained_columns"])
                orphans = dst.execute(text(
                    f"SELECT count(*) FROM `{table}` c WHERE {present} AND NOT EXISTS "
                    f"(SELECT 1 FROM `{fk['referred_table']}` p WHERE {joins})")).scalar()
                if orphans:
                    raise RuntimeError(f"Chinook table {table}: {orphans} rows without their {fk['referred_table']}")


def _stop_mariadb(server: DbServer) -> None:
    process = server.extra.get("process")
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
    shutil.rmtree(server.root, ignore_errors=True)


@pytest.fixture(scope="session")
def mariadb_server():
    install_db = _mariadb_binary("mariadb-install-db", "mysql_install_db")
    server_bin = _mariadb_binary("mariadbd", "mysqld")
    if not install_db or not server_bin:
        _unavailable("MariaDB binaries not found (apt-get install mariadb-server)")
    if not (CHINOOK_DIR / "Chinook_Sqlite.sqlite").exists():
        _unavailable(f"Chinook SQLite file not found in {CHINOOK_DIR}")
    server = _start_mariadb(install_db, server_bin)
    try:
        yield server
    finally:
        _stop_mariadb(server)


# ---------------------------------------------------------------------------------------------
# SQLite


@pytest.fixture(scope="session")
def chinook_sqlite_file(tmp_path_factory) -> Path:
    """A private copy of the Chinook SQLite database (tests may write to it)."""
    source = CHINOOK_DIR / "Chinook_Sqlite.sqlite"
    if not source.exists():
        _unavailable(f"Chinook SQLite file not found in {CHINOOK_DIR}")
    target = tmp_path_factory.mktemp("chinook") / "chinook.sqlite"
    shutil.copyfile(source, target)
    os.chmod(target, 0o644)
    conn = sqlite3.connect(target)
    try:
        conn.execute("SELECT 1 FROM Artist LIMIT 1").fetchall()
    finally:
        conn.close()
    return target
