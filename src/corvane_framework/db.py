"""The host's database engine and request-scoped sessions.

An answer runs on one thread at a time and holds at most one pooled connection of the host engine at
a time: when a thread asks the pool for a connection while one of its own sessions still holds one of
the same engine, that session first ends its transaction (committed, its objects kept loaded) and gives
its connection back. Without this, a handful of concurrent answers (each holding the request's
connection and waiting for a second) exhaust the pool and wait out its time-out."""
from __future__ import annotations

import os
import threading
import weakref

_engine = None
_lock = threading.Lock()

DEFAULT_DATABASE_URL = "sqlite:///./corvane.db"

# Pool settings of server databases and of SQLite files: the defaults fit the web server's worker
# threads (AnyIO's 40), each answer holding one connection at a time.
POOL_SIZE_VARIABLE = "CORVANE_DB_POOL_SIZE"
MAX_OVERFLOW_VARIABLE = "CORVANE_DB_MAX_OVERFLOW"
POOL_TIMEOUT_VARIABLE = "CORVANE_DB_POOL_TIMEOUT"
BUSY_TIMEOUT_VARIABLE = "CORVANE_DB_BUSY_TIMEOUT"
DEFAULT_POOL_SIZE = 10
DEFAULT_MAX_OVERFLOW = 30
DEFAULT_POOL_TIMEOUT = 30.0
DEFAULT_BUSY_TIMEOUT = 5.0

# Seconds a client is asked to wait (Retry-After) when the pool has no connection left.
RETRY_AFTER_SECONDS = 1


def database_url_from_environment() -> str:
    return os.environ.get("CORVANE_DATABASE_URL") or DEFAULT_DATABASE_URL


def _setting(variable: str, default, kind):
    raw = os.environ.get(variable, "").strip()
    if not raw:
        return default
    try:
        value = kind(raw)
    except ValueError:
        raise ValueError(f"{variable} must be a number, not {raw!r}") from None
    if value < 0:
        raise ValueError(f"{variable} must not be negative, not {raw!r}")
    return value


def pool_settings() -> dict:
    """pool_size, max_overflow and pool_timeout from CORVANE_DB_POOL_SIZE, CORVANE_DB_MAX_OVERFLOW and
    CORVANE_DB_POOL_TIMEOUT (seconds), read now."""
    return {"pool_size": _setting(POOL_SIZE_VARIABLE, DEFAULT_POOL_SIZE, int),
            "max_overflow": _setting(MAX_OVERFLOW_VARIABLE, DEFAULT_MAX_OVERFLOW, int),
            "pool_timeout": _setting(POOL_TIMEOUT_VARIABLE, DEFAULT_POOL_TIMEOUT, float)}


def busy_timeout() -> float:
    """Seconds a SQLite connection waits for another's write lock (CORVANE_DB_BUSY_TIMEOUT, default 5)."""
    return _setting(BUSY_TIMEOUT_VARIABLE, DEFAULT_BUSY_TIMEOUT, float)


def _in_memory_sqlite(url) -> bool:
    database = url.database
    return not database or database == ":memory:" or url.query.get("mode") == "memory"


def create_host_engine(url: str | None = None, **engine_options):
    """An engine on the host database: `url`, else CORVANE_DATABASE_URL, else ./corvane.db (SQLite).

    Pooled engines take their pool settings from the environment (see pool_settings) unless
    `engine_options` give them, and their pool gives a thread's idle session connections back before
    it hands that thread another (see the module's text). An in-memory SQLite database is one
    connection shared by every thread (each new connection would otherwise open an empty database).

    A SAVEPOINT on a SQLite connection nests in its transaction (see _nest_sqlite_savepoints).

    SQLite files run in WAL mode with synchronous=NORMAL, set on every new connection: an answer
    writes several small commits, and each costs about a millisecond in the default rollback
    journal and some tens of microseconds in WAL (where NORMAL keeps the file consistent; only the
    last commits before a power loss can be lost). Their connections wait up to busy_timeout() for
    another connection's write lock."""
    from sqlalchemy import create_engine, event
    from sqlalchemy.engine import make_url
    from sqlalchemy.pool import StaticPool

    parsed = make_url(url or database_url_from_environment())
    options = dict(engine_options)
    if parsed.get_backend_name() == "sqlite":
        connect_args = dict(options.pop("connect_args", {}))
        connect_args.setdefault("timeout", busy_timeout())
        if _in_memory_sqlite(parsed):
            connect_args.setdefault("check_same_thread", False)
            options.setdefault("poolclass", StaticPool)
        options["connect_args"] = connect_args
    if "poolclass" not in options:
        options["poolclass"] = host_pool_class()
        for key, value in pool_settings().items():
            options.setdefault(key, value)
    engine = create_engine(parsed, **options)
    if engine.dialect.name == "sqlite":
        event.listen(engine, "connect", _sqlite_wal)
        if engine.dialect.driver == "pysqlite":
            _nest_sqlite_savepoints(engine.dialect)
    return engine


def _nest_sqlite_savepoints(dialect) -> None:
    """Makes a SAVEPOINT of the dialect's connections nest inside their transaction. Python's sqlite3
    driver begins a transaction only before its first data change, so a SAVEPOINT sent before one (a
    session's `begin_nested` after reads only) would itself open the transaction, and releasing it would
    commit everything. The transaction is begun first, as the driver itself would have begun it.

    SQLAlchemy documents another way for this driver (the driver's transactions off, BEGIN sent at
    every begin); under concurrent requests that one fails: a transaction that read first holds a read
    snapshot that cannot take the write lock once another connection has committed ("database is
    locked" at once, without the busy wait). Here reads before the first change still see the latest
    commit, as they always did. The dialect's own method is wrapped (no event listener), so nothing
    else about how statements run changes."""
    send_savepoint = dialect.do_savepoint

    def do_savepoint(connection, name):
        dbapi_connection = connection.connection.dbapi_connection
        if dbapi_connection.isolation_level is not None and not dbapi_connection.in_transaction:
            dbapi_connection.execute("BEGIN")
        send_savepoint(connection, name)

    dialect.do_savepoint = do_savepoint


def _sqlite_wal(dbapi_connection, _connection_record) -> None:
    cursor = dbapi_connection.cursor()
    try:
        # An in-memory database answers "memory" and stays as it is.
        cursor.execute("PRAGMA journal_mode=WAL")
        cursor.execute("PRAGMA synchronous=NORMAL")
    finally:
        cursor.close()


# ---- one pooled connection per thread at a time ---------------------------------------------------

# The sessions of each thread that have taken a pooled connection: [(weak session, its Connection)],
# noted by the host's Session class when it takes one (see corvane_framework.orm.Session), pruned here.
# `parked`: what gives back a connection the engine keeps for the thread between an answer's reads.
_held = threading.local()


def note_session_connection(session, connection) -> None:
    """Notes that `session` holds `connection` in the calling thread (once per connection)."""
    held = getattr(_held, "sessions", None)
    if held is None:
        held = _held.sessions = []
    for _ref, noted in held:
        if noted is connection:
            return
    from sqlalchemy.engine import Connection

    if isinstance(session.bind, Connection):
        return  # a session on a caller's connection takes none of its own
    held.append((weakref.ref(session), connection))


def give_back_connection(session, only_when_free: bool = False) -> None:
    """Ends `session`'s transaction so that it holds no pooled connection: its changes are committed and
    its objects stay loaded (they are not expired, whatever the session's expire_on_commit).

    With `only_when_free`, a session another thread is committing, rolling back or closing, or that
    another thread ran its last statement on, is left alone (its own thread ends its transaction)."""
    lock = getattr(session, "_dw_state_lock", None)
    if only_when_free and lock is not None:
        owner = getattr(session, "_dw_last_thread", None)
        if owner is not None and owner != threading.get_ident():
            return
        if not lock.acquire(blocking=False):
            return
    elif lock is not None:
        lock.acquire()
    try:
        if not session.in_transaction() or session._flushing:
            return
        expire = session.expire_on_commit
        session.expire_on_commit = False
        try:
            session.commit()
        finally:
            session.expire_on_commit = expire
    finally:
        if lock is not None:
            lock.release()


def _give_back_parked() -> None:
    """Gives back the connection the engine parked for the calling thread between the reads of an answer
    (`_held.parked`: set by the engine, a function of no arguments), if it holds one."""
    parked = getattr(_held, "parked", None)
    if parked is not None:
        parked()


def give_back_thread_connections() -> None:
    """Has every session of the calling thread that holds a pooled connection give it back (before the
    thread waits for something else: a queued answer holds no connection)."""
    _give_back_parked()
    held = getattr(_held, "sessions", None)
    if not held:
        return
    for ref, connection in list(held):
        session = ref()
        if session is not None and not connection.closed and session.in_transaction() and not session._flushing:
            give_back_connection(session, only_when_free=True)
    held[:] = [(ref, connection) for ref, connection in held
               if ref() is not None and not connection.closed and ref().in_transaction()]


def _give_back_idle_connections(pool) -> None:
    _give_back_parked()
    held = getattr(_held, "sessions", None)
    if not held:
        return
    kept = []
    for ref, connection in held:
        session = ref()
        if session is None or connection.closed or not session.in_transaction():
            continue  # given back already
        kept.append((ref, connection))
    held[:] = kept
    for ref, connection in kept:
        session = ref()
        if session is None or connection.engine.pool is not pool or session._flushing:
            continue
        give_back_connection(session, only_when_free=True)
    held[:] = [(ref, connection) for ref, connection in held
               if ref() is not None and not connection.closed and ref().in_transaction()]


_pool_class = None


def host_pool_class():
    """The host engines' pool class: a QueuePool whose checkout first makes the calling thread's
    sessions give back the connections of that pool they hold. Made at first use (SQLAlchemy is
    imported only when an engine is made)."""
    global _pool_class
    if _pool_class is None:
        from sqlalchemy.pool import QueuePool

        class HostQueuePool(QueuePool):
            def connect(self):
                _give_back_idle_connections(self)
                return super().connect()

        _pool_class = HostQueuePool
    return _pool_class


def set_engine(engine) -> None:
    """Sets the engine the host works on (called at start-up, or by tests)."""
    global _engine
    with _lock:
        _engine = engine


def get_engine():
    """The host's current SQLAlchemy engine. Without one set, an engine on the configured URL is
    made (no connection is opened until it is used)."""
    global _engine
    engine = _engine  # set once and replaced whole: read without the lock once there is one
    if engine is not None:
        return engine
    with _lock:
        if _engine is None:
            _engine = create_host_engine()
        return _engine


def get_session():
    """FastAPI dependency: a session on the host's engine for the duration of one request."""
    from corvane_framework.orm import Session

    with Session(get_engine()) as session:
        yield session
