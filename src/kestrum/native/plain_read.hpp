#pragma once
// Plain reads on the host engine: a SELECT run on a pooled DBAPI connection of the engine, without the
// Connection and result objects around it, while that is all a Connection would do with it.
#include <pybind11/pybind11.h>

#include <memory>

namespace kestrum::native {

namespace py = pybind11;

// True while a read on a pooled DBAPI connection is all a Connection would do: nothing listens to the
// engine's execution or transaction events, the engine logs no SQL and has no execution options of its
// own, the dialect runs statements with the default do_execute and nothing listens to its execution
// events. Inside an answer the engine is looked at once: its later reads take what the first found
// (kept in the answer's memo with the engine), so a listener or echo set during an answer counts from
// the next one.
bool engine_reads_plainly(const py::object& engine);

// The first row of `statement` run on a connection of the engine's own, opened and closed here (the
// connection goes back to the pool whatever the statement raised); None when there is no row.
py::object first_row_on_own_connection(const py::object& engine, const py::object& statement);

// True for the dialect of SQLite through Python's sqlite3 driver (pysqlite).
bool pysqlite_dialect(const py::object& dialect);

// True while the engine's pool gives a connection back as after a Connection's close: nothing may tell
// the two apart, no reset listener and no pool log.
bool pool_gives_back_plainly(const py::object& engine);

// The number of listeners of one event in a listener collection of SQLAlchemy's (what its len() gives;
// its truth is that of the number): an unlistened event's and a listened one's collections counted
// without a Python call, any other collection by len().
Py_ssize_t event_listener_count(const py::handle& listeners);

// (SQL text, positional parameter names or None for named parameters) of `statement` compiled on
// `dialect`, or None when the compiled statement does more with its bound values than pass them on (a
// bind processor, an expansion at execution, escaped names).
py::object plain_statement_form(const py::object& statement, const py::object& dialect);

// The form `statement` takes on a DBAPI cursor of `dialect` when it runs with the caller's values named
// `names` (a tuple of texts: bound parameter names, or an INSERT's column keys): a tuple (SQL text,
// parameters) where each parameter, in the dialect's positional order, is (name, taken from the caller,
// the statement's own value, its type's bind processor or None). None when the dialect's parameters are
// not positional or the compiled statement does more with its values than pass them through their bind
// processors: defaults computed at execution, RETURNING, expansions at execution, escaped names.
py::object plain_execution_form(const py::object& statement, const py::object& dialect, const py::object& names);

// The parameters tuple of a form of plain_execution_form for `values` (a dict): each caller's value, else
// the statement's own, passed through its bind processor, as an execution of the statement passes them to
// the cursor. None when a caller's value is missing from `values`.
py::object plain_parameters(const py::object& form, const py::handle& values);

// The DBAPI connection behind a pool's connection proxy `raw` (what engine.raw_connection() gives), while
// calling cursor(), commit() and rollback() on the proxy calls them on that connection and nothing more:
// the proxy is SQLAlchemy's _ConnectionFairy with the pool module's own cursor and __getattr__, object's
// attribute lookup, no commit or rollback of its class and none of the three in its own dict, and it holds
// its connection. `raw` itself otherwise (those calls then go through the proxy, as before).
py::object dbapi_calls_of(const py::object& raw);

// A DBAPI connection of the engine's pool, held from construction until give_back() (or the destructor),
// checked out and given back as engine.raw_connection() and its proxy's close() do. While the engine's
// raw_connection and its pool's connect are SQLAlchemy's own (or the host's connect, which first has the
// calling thread's idle sessions give their connections back), nothing listens to the pool's checkout,
// checkin or reset, there is no pre-ping and no pool log, the pool resets a connection given back with a
// rollback and its dialect (not an asyncio one) rolls back with the DBAPI connection's rollback(): the
// pool's record is taken through the pool's own _do_get and its get_connection, and given back through
// its checkin after that rollback, without the proxy object made around it (its weak reference, finalizer
// and counter): the same connection, the same reset, the same pool steps. Otherwise through
// raw_connection() and close().
class PooledConnection {
public:
    // Checks a connection out; raises what the checkout raises.
    explicit PooledConnection(const py::object& engine);
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    // Gives a connection still held back; its errors are dropped.
    ~PooledConnection();

    // What cursor(), commit() and rollback() are called on: the DBAPI connection, or the pool's proxy
    // while those calls must go through it (see dbapi_calls_of).
    const py::object& dbapi() const { return dbapi_; }
    bool held() const { return static_cast<bool>(dbapi_); }
    // Gives the connection back to the pool (nothing when none is held); raises what close() raises.
    void give_back();

private:
    py::object pool_;    // the pool a record was taken from directly
    py::object record_;  // that record
    py::object proxy_;   // the proxy raw_connection() gave, otherwise
    py::object dbapi_;
    bool parks_ = false;  // a direct record of the host's pool, which gives a parked one back first
};

// The held connection's transaction rolled back, as the pool's reset at a give-back does; when that
// rollback fails, the connection is given back (the pool's own reset then invalidates it, its errors
// dropped) and none is held, so that the next statement takes another.
void roll_back_or_give_back(std::unique_ptr<PooledConnection>& held);

// cursor.fetchall() of `sql` with `params` on a DBAPI connection checked out of the engine's pool and
// returned to it (its reset rolls the read's transaction back, as a Connection's close does); None when
// anything failed on the way (a Connection then meets the same failure and reports it).
py::object plain_fetchall(const py::object& engine, const py::object& sql, const py::object& params);

// Plain reads run back to back on one DBAPI connection checked out of the engine's pool once (at the first
// read) and given back at the end, each read as plain_fetchall runs it. Between two reads the connection is
// rolled back, as its return to the pool would reset it, so each read meets the database as a read on a
// connection of its own. Only while nothing tells one checkout from several: no listener of the pool's
// checkout, checkin or reset events and no pool log; otherwise each read takes its own connection.
class PlainReads {
public:
    explicit PlainReads(py::object engine) : engine_(std::move(engine)) {}
    PlainReads(const PlainReads&) = delete;
    PlainReads& operator=(const PlainReads&) = delete;
    ~PlainReads();

    // plain_fetchall's rows of `sql` with `params`, on the held connection.
    py::object fetchall(const py::object& sql, const py::object& params);
    // Gives the held connection back to the pool (nothing when none is held).
    void give_back();
    const py::object& engine() const { return engine_; }

private:
    py::object engine_;
    std::unique_ptr<PooledConnection> held_;
    bool shared_ = false;  // the pool's checkouts cannot be told apart (checked at the first read)
    bool checked_ = false;
};

}  // namespace kestrum::native
