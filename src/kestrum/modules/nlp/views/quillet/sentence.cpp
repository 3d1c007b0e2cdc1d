// One NL Sentence answered on its own: fresh answering state, the delimit context of the sentences
// before it in its chat, its editable fields unless only the results are asked for.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/plain_read.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "quillet.hpp"

namespace kestrum::quillet {

using namespace pybind11::literals;

namespace {

// Of a chat's earlier sentences, only those whose parse could make them delimit sentences are parsed: a
// sentence is left out when its stored-answer lookup is sure to find one of its own answers (one recorded
// under its text, of the dialects the parse accepts, within the chat's DB connectors) and none of those
// answers is a delimit; its parse would then only read that answer's action. The eids of the others come
// from one statement over the chat's links, their answers and the answers' connector links (all read by
// indexed keys), so an answer does not parse again every sentence asked before it in its chat. On SQLite
// and PostgreSQL the verdicts are kept between the chat's answers (see kept_unsettled and logged_unsettled),
// so that statement then reads only what changed.
const char* const kVinsk = "kestrum.modules.nlp.nlp_chat_logic.vinsk";

bool stored_answers_looked_up() {
    py::object tamberl = py::module_::import("kestrum.modules.nlp.platform.tamberl");
    py::object on = tamberl.attr("dw_obtain_config")().attr("getboolean")("nlp", "use_db_query_in_nlp_if_available");
    return PyObject_IsTrue(on.ptr()) == 1 && PyObject_IsTrue(tamberl.attr("orm_execution_supported")().ptr()) == 1;
}

// The eids of the chat's sentences that are unsettled, in eid order: those below :own, all of them, or
// those among :recheck.
enum class Among { kBelowOwn, kAll, kRecheck };

// ---- the context's reads ----
// The statements the context reads by are made once (their values bound by name) and kept in the module's
// `_delimit_statements` with the record classes they were made of: kind -> (classes, statement, the dialect
// and the names its plain form was made for, that form).
//
// On a SQLite host engine (Python's own driver) that reads plainly (native::engine_reads_plainly), a read
// made while the session has not begun its transaction runs on a pooled DBAPI connection instead (one for
// the context's reads, rolled back between two of them): the SQL text the session would run, with the same
// values, its rows as the session's rows give them (the columns read are integers and texts, which SQLite
// hands back as they are). On that driver a session's reads before its first change see the latest commit,
// as each of those reads does, so nothing the context finds changes. Only while nothing would tell: no
// listener of the session's execution or transaction events, a session bound to the engine itself (not a
// caller's connection), a statement that passes its values on as they are. A read that cannot run so, or
// fails on the way, goes through the session, which meets the same failure and reports it; the reads after
// the session loads records go through it as before. Switch: `_delimit_plain_reads`.
constexpr const char* kStatements = "_delimit_statements";
constexpr Py_ssize_t kStatementsKept = 64;

class ContextReads {
public:
    explicit ContextReads(py::object session) : session_(std::move(session)) {}
    ContextReads(const ContextReads&) = delete;
    ContextReads& operator=(const ContextReads&) = delete;

    // The rows (a list) of the statement kept as `kind` (made by `make` of `classes` when none is kept for
    // them), with `values` by name.
    template <class Make>
    py::list rows(const char* kind, const py::tuple& classes, Make&& make, const py::dict& values) {
        py::object entry = kept_entry(kind, classes, make);
        py::object statement = entry[py::int_(1)];
        if (plainly()) {
            py::object form = plain_form(kind, entry, values);
            if (!form.is_none()) {
                py::object parameters = kestrum::native::plain_parameters(form, values);
                if (!parameters.is_none()) {
                    py::object found = plain_->fetchall(form[py::int_(0)], parameters);
                    if (!found.is_none()) return py::list(found);
                }
            }
        }
        give_back();
        return py::list(session_.attr("execute")(statement, values).attr("all")());
    }

    // The first column of the first row, or None.
    template <class Make>
    py::object scalar(const char* kind, const py::tuple& classes, Make&& make, const py::dict& values) {
        py::list found = rows(kind, classes, std::forward<Make>(make), values);
        if (py::len(found) == 0) return py::none();
        return py::object(found[0])[py::int_(0)];
    }

    // Gives the pooled connection back before the session reads on its own.
    void give_back() {
        if (plain_) plain_->give_back();
    }

private:
    template <class Make>
    py::object kept_entry(const char* kind, const py::tuple& classes, Make& make) {
        py::dict kept = module_ref().attr(kStatements);
        py::str key(kind);
        PyObject* hit = PyDict_GetItemWithError(kept.ptr(), key.ptr());
        if (hit == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (hit != nullptr && PyList_Check(hit) && PyList_GET_SIZE(hit) == 5 &&
            py::reinterpret_borrow<py::object>(PyList_GET_ITEM(hit, 0)).equal(classes))
            return py::reinterpret_borrow<py::object>(hit);
        py::list entry = entry_of(classes, make(), py::none(), py::none(), py::none());
        if (PyDict_Size(kept.ptr()) >= kStatementsKept) PyDict_Clear(kept.ptr());
        kept[key] = entry;
        return std::move(entry);
    }

    // An entry of the store: [classes, statement, dialect, names, plain form].
    static py::list entry_of(const py::object& classes, const py::object& statement, const py::object& dialect,
                             const py::object& names, const py::object& form) {
        py::list entry;
        for (const py::object* item : {&classes, &statement, &dialect, &names, &form}) entry.append(*item);
        return entry;
    }

    // The statement's plain form for the engine's dialect and the names of `values`, made at its first use
    // with them; None when the statement cannot run plainly. A new form is kept as a new entry (one store,
    // so that another thread reads either entry whole).
    py::object plain_form(const char* kind, const py::object& entry, const py::dict& values) {
        py::list names(values.attr("keys")());
        if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
        py::tuple key(names);
        if (py::object(entry[py::int_(2)]).is(dialect_) && py::object(entry[py::int_(3)]).equal(key))
            return entry[py::int_(4)];
        py::object form = kestrum::native::plain_execution_form(entry[py::int_(1)], dialect_, key);
        py::dict kept = module_ref().attr(kStatements);
        kept[py::str(kind)] = entry_of(entry[py::int_(0)], entry[py::int_(1)], dialect_, key, form);
        return form;
    }

    // Whether this read can run on the pooled connection (the session and its engine looked at once).
    bool plainly() {
        if (checked_ == 0) return false;
        if (checked_ < 0) {
            checked_ = 0;
            if (!kestrum::native::switch_on(PyModule_GetDict(module_ref().ptr()), KS("_delimit_plain_reads").ptr(), true))
                return false;
            py::object dispatch = session_.attr("dispatch");
            for (const char* event : {"do_orm_execute", "after_transaction_create", "after_transaction_end",
                                      "after_begin", "before_commit", "after_commit", "after_rollback",
                                      "after_soft_rollback"})
                if (kestrum::native::event_listener_count(dispatch.attr(event)) != 0) return false;
            py::object bind = session_.attr("get_bind")();
            if (!py::isinstance(bind, py::module_::import("sqlalchemy.engine").attr("Engine"))) return false;
            py::object dialect = bind.attr("dialect");
            if (!kestrum::native::pysqlite_dialect(dialect) || !kestrum::native::engine_reads_plainly(bind)) return false;
            dialect_ = dialect;
            plain_.emplace(bind);
            checked_ = 1;
        }
        // Only before the session begins: its reads after that run in its own transaction.
        return py::getattr(session_, "_transaction", py::bool_(true)).is_none();
    }

    py::object session_;
    int checked_ = -1;  // not looked at yet (-1), no (0), yes (1)
    py::object dialect_;
    std::optional<kestrum::native::PlainReads> plain_;
};

// The recheck list as written in the statement: one expanding parameter, or `listed` named ones.
std::string recheck_list(Py_ssize_t listed) {
    if (listed == 0) return ":recheck";
    std::string out = "(";
    for (Py_ssize_t i = 0; i < listed; ++i) out += (i ? ", :recheck_" : ":recheck_") + std::to_string(i);
    return out + ")";
}

// The sentences rechecked are written as that many named parameters, the last repeated up to the size
// (a power of two): a few statements serve every list, and each can run plainly (an expanding list
// cannot). A longer list takes the expanding parameter.
constexpr Py_ssize_t kListedAtMost = 512;

Py_ssize_t listed_size(Py_ssize_t n) {
    if (n == 0 || n > kListedAtMost) return 0;
    Py_ssize_t size = 1;
    while (size < n) size *= 2;
    return size;
}

// `listed`: for kRecheck, the number of :recheck_0 ... parameters the list is written with (0: one
// expanding :recheck, its list given whole).
py::object unsettled_statement(const py::object& session, const py::object& allowed, Among among,
                               Py_ssize_t listed = 0) {
    py::object dialect = session.attr("get_bind")().attr("dialect");
    py::object preparer = dialect.attr("identifier_preparer");
    auto table = [&](const char* model) {
        return py::cast<std::string>(preparer.attr("format_table")(models(model).attr("__table__")));
    };
    auto column = [&](const char* model, const char* attribute) {
        py::object c = models(model).attr("__table__").attr("c")[py::str(attribute)];
        return py::cast<std::string>(preparer.attr("quote")(c.attr("name")));
    };
    const std::string links = table("has_nl_sentence"), sentences = table("NLSentence"),
                      interpreted = table("is_interpreted_as"), answers = table("NLAnswer"),
                      connects = table("connects_via_db_connection");
    const std::string eid = column("NLSentence", "eid"), from = column("has_nl_sentence", "eid_from"),
                      to = column("has_nl_sentence", "eid_to"), text = column("NLSentence", "nl_sentence");
    const std::string a_eid = column("NLAnswer", "eid"), a_text = column("NLAnswer", "nl_answer_description"),
                      a_dialect = column("NLAnswer", "db_query_dialect"),
                      a_action = column("NLAnswer", "action_to_execute");
    const std::string i_from = column("is_interpreted_as", "eid_from"), i_to = column("is_interpreted_as", "eid_to");
    const std::string c_from = column("connects_via_db_connection", "eid_from"),
                      c_to = column("connects_via_db_connection", "eid_to");
    // The sentence's own answers recorded under its text, compared as the lookup compares it (case aside),
    // each told doubtful (1) when it is a delimit or outside the chat's DB connectors: a sentence is
    // unsettled when it has no such answer or a doubtful one (one subquery per sentence, read by keys).
    std::string doubtful = "a." + a_action + " LIKE :delimit";
    if (!allowed.is_none()) {
        doubtful += " OR (EXISTS (SELECT 1 FROM " + connects + " c WHERE c." + c_from + " = a." + a_eid +
                    ") AND NOT EXISTS (SELECT 1 FROM " + connects + " c WHERE c." + c_from + " = a." + a_eid +
                    " AND c." + c_to + " IN :allowed))";
    }
    const std::string own_answers = "SELECT MAX(CASE WHEN " + doubtful + " THEN 1 ELSE 0 END) FROM " + interpreted +
                                    " i JOIN " + answers + " a ON a." + a_eid + " = i." + i_to + " WHERE i." + i_from +
                                    " = s." + eid + " AND a." + a_dialect + " IN (:sql, :orm_sql) AND lower(a." +
                                    a_text + ") = lower(s." + text + ") AND length(a." + a_text + ") = length(s." +
                                    text + ")";
    const std::string among_sql = among == Among::kBelowOwn  ? " AND s." + eid + " < :own"
                                  : among == Among::kRecheck ? " AND s." + eid + " IN " + recheck_list(listed)
                                                             : std::string();
    const std::string sql = "SELECT s." + eid + " FROM " + links + " l JOIN " + sentences + " s ON s." + eid +
                            " = l." + to + " WHERE l." + from + " = :chat" + among_sql + " AND COALESCE((" +
                            own_answers + "), 1) = 1 ORDER BY s." + eid;
    py::module_ sa = py::module_::import("sqlalchemy");
    py::object statement = sa.attr("text")(sql);
    if (!allowed.is_none())
        statement = statement.attr("bindparams")(sa.attr("bindparam")("allowed", py::arg("expanding") = true));
    if (among == Among::kRecheck && listed == 0)
        statement = statement.attr("bindparams")(sa.attr("bindparam")("recheck", py::arg("expanding") = true));
    return statement;
}

// ---- the unsettled sentences of a chat, kept between its answers ----
// On a SQLite host database that keeps the changes of its answered records (models.ensure_answer_revision),
// the process keeps, per chat (and chat scope), which of its sentences are unsettled, with the highest keys
// it has read of the chat's sentence links, of the answer links, of the connector links and of the changes.
// An answer then reads only what came after those keys (sentences added to the chat, answers and connectors
// linked since, sentences whose text, answers or links were changed or deleted since) and works out the
// verdicts of those and of the sentences it kept as unsettled alone: its reads no longer grow with the
// chat's length. Every verdict is worked out again for a chat not kept, an entry of another database (its
// token) or of an older revision (the changes cleared), or more than kNewRowsRead rows of one kind since.
// Entries: `_chat_unsettled_sentences`, an OrderedDict of at most kChatsKept chats (least recently used
// dropped), each of at most kUnsettledKept eids (a chat with more is not kept); a deleted chat's dropped.
constexpr Py_ssize_t kChatsKept = 1000;
constexpr Py_ssize_t kNewRowsRead = 1000;
constexpr Py_ssize_t kUnsettledKept = 10000;
const char* const kKeptVerdicts = "_chat_unsettled_sentences";

py::list first_column(const py::object& result) {
    py::list values;
    for (py::handle row : result) values.append(row[py::int_(0)]);
    return values;
}

// (token, revision) of the database's revision row; None when the database keeps no changes.
py::object read_revision(const py::object& session, ContextReads& reads) {
    py::object bind = session.attr("get_bind")();
    if (!py::str("sqlite").equal(bind.attr("dialect").attr("name"))) return py::none();
    py::object table = models("answer_revision_table")();
    py::tuple classes = py::make_tuple(table);
    py::dict named;
    named["name"] = table.attr("name");
    py::list master = reads.rows("revision.table", classes, [] {
        return py::module_::import("sqlalchemy").attr("text")(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :name");
    }, named);
    if (py::len(master) == 0) return py::none();
    py::list found = reads.rows("revision.row", classes, [&] {
        py::object c = table.attr("c");
        return kestrum::native::import_attr("sqlalchemy", "select")(c.attr("token"), c.attr("revision"))
            .attr("where")(eq(c.attr("eid"), py::int_(1)));
    }, py::dict());
    if (py::len(found) == 0) return py::none();
    py::object row = found[0];
    return py::make_tuple(row[py::int_(0)], row[py::int_(1)]);
}

// The highest value of a column (0 when none); with `chat_column`, of the chat's links alone (:chat).
py::object max_key(ContextReads& reads, const char* kind, const py::object& owner, const py::object& column,
                   const py::object& chat_column, const py::dict& values) {
    py::object found = reads.scalar(kind, py::make_tuple(owner), [&] {
        py::module_ sa = py::module_::import("sqlalchemy");
        py::object statement = sa.attr("select")(sa.attr("func").attr("max")(column));
        if (!chat_column.is_none()) statement = statement.attr("where")(eq(chat_column, sa.attr("bindparam")("chat")));
        return statement;
    }, values);
    return found.is_none() ? py::object(py::int_(0)) : found;
}

py::object larger(const py::object& a, const py::object& b) { return py::bool_(lt(a, b)) ? b : a; }

// The kept verdicts (created at the first use) and a chat's key in them: the chat and its scope.
py::object kept_verdicts() {
    py::module_ me = module_ref();
    py::object kept = py::getattr(me, kKeptVerdicts, py::none());
    if (kept.is_none()) {
        kept = py::module_::import("collections").attr("OrderedDict")();
        me.attr(kKeptVerdicts) = kept;
    }
    return kept;
}

py::object verdicts_key(const py::object& chat, const py::object& allowed) {
    py::object scope = allowed.is_none() ? py::object(py::none())
                                         : py::object(py::tuple(py::module_::import("builtins").attr("sorted")(allowed)));
    return py::make_tuple(chat, scope);
}

// Stores the chat's entry, its marks `head` followed by its unsettled eids in order (not kept past
// kUnsettledKept of them), as the most recently used; the unsettled eids below `own`.
py::list keep_verdicts(const py::object& kept, const py::object& key, const py::tuple& head, const py::set& unsettled,
                       const py::object& own) {
    py::list ordered = py::module_::import("builtins").attr("sorted")(unsettled);
    kept.attr("pop")(key, py::none());  // stored last: the most recently used
    if (py::len(ordered) <= kUnsettledKept) {
        py::list fields(head);
        fields.append(py::tuple(ordered));
        kept[key] = py::tuple(fields);
        while (py::len(kept) > kChatsKept) kept.attr("popitem")(py::arg("last") = false);
    }
    py::list below;
    for (py::handle eid : ordered)
        if (py::bool_(lt(eid, own))) below.append(eid);
    return below;
}

// Sets off PostgreSQL's JIT compiler in the session's transaction: its estimate over a chat's links passes
// the JIT threshold, and compiling the statement at every answer would cost more than running it.
void without_jit(const py::object& session) {
    if (py::str("postgresql").equal(session.attr("get_bind")().attr("dialect").attr("name")))
        session.attr("execute")(py::module_::import("sqlalchemy").attr("text")("SET LOCAL jit = off"));
}

// The rows (eid order) of the chat's earlier sentences the statement of `among` finds unsettled.
py::list unsettled_rows(const py::object& session, const py::object& allowed, const py::dict& params, Among among,
                        ContextReads& reads, Py_ssize_t listed = 0) {
    // Kept per dialect (its quoting), choice of sentences, scope (the scope's list is expanded) and length
    // of the written recheck list.
    const std::string kind = "unsettled:" + py::cast<std::string>(session.attr("get_bind")().attr("dialect").attr("name")) +
                             ":" + std::to_string(static_cast<int>(among)) + (allowed.is_none() ? ":all" : ":scoped") +
                             ":" + std::to_string(listed);
    py::tuple classes = py::make_tuple(models("has_nl_sentence"), models("NLSentence"), models("is_interpreted_as"),
                                       models("NLAnswer"), models("connects_via_db_connection"));
    return reads.rows(kind.c_str(), classes, [&] { return unsettled_statement(session, allowed, among, listed); },
                      params);
}

// Adds to `unsettled` the chat's earlier sentences the statement of `among` finds unsettled.
void add_unsettled(const py::object& session, const py::object& allowed, const py::dict& params, Among among,
                   py::set& unsettled, ContextReads& reads, Py_ssize_t listed = 0) {
    for (py::handle eid : unsettled_rows(session, allowed, params, among, reads, listed)) unsettled.add(eid[py::int_(0)]);
}

// Adds to `unsettled` those of the sentences in `recheck` that are unsettled now (no statement when none).
void add_rechecked(const py::object& session, const py::object& allowed, const py::dict& any_own,
                   const py::set& recheck, py::set& unsettled, ContextReads& reads) {
    if (py::len(recheck) == 0) return;
    py::dict with_recheck = any_own.attr("copy")();
    py::list eids(recheck);
    const Py_ssize_t listed = listed_size(py::len(eids));
    if (listed == 0) {
        with_recheck["recheck"] = eids;
    } else {
        for (Py_ssize_t i = 0; i < listed; ++i)
            with_recheck[py::str("recheck_" + std::to_string(i))] = eids[std::min<Py_ssize_t>(i, py::len(eids) - 1)];
    }
    add_unsettled(session, allowed, with_recheck, Among::kRecheck, unsettled, reads, listed);
}

// ---- on PostgreSQL ----
// PostgreSQL commits transactions in any order of their keys, so a reader cannot find what came since by
// the highest keys it read. Its changes (models.ensure_answer_revision) log inserts of links as well, each row
// with the id of the transaction that wrote it. The process keeps per chat (and chat scope) its unsettled
// sentences with the oldest transaction still running when they were worked out (the xmin of the snapshot,
// read before anything else); the next answer reads the changes of that transaction and of later ones (every
// earlier one had ended, so its rows were read then), takes their sentences (through the answer links read
// now for the rows that name an answer) and works out the verdicts of those and of the kept unsettled ones
// alone. A row read twice only has its sentence looked at again. Entries share `_chat_unsettled_sentences`
// with SQLite's and its bounds; one of a database that keeps no changes or read past kNewRowsRead rows is
// worked out whole, as is a chat not kept or an entry of another token or revision.

// (token, revision, the snapshot's xmin as text) of the database's revision row; None when it keeps none.
py::object read_logged_revision(const py::object& session) {
    py::object table = models("answer_revision_table")();
    py::module_ sa = py::module_::import("sqlalchemy");
    py::dict named;
    named["name"] = table.attr("name");
    py::object found = session.attr("execute")(sa.attr("text")("SELECT to_regclass(:name) IS NOT NULL"), named)
                           .attr("scalar")();
    if (PyObject_IsTrue(found.ptr()) != 1) return py::none();
    py::object preparer = session.attr("get_bind")().attr("dialect").attr("identifier_preparer");
    py::object q = preparer.attr("quote");
    const std::string sql = "SELECT " + py::cast<std::string>(q("token")) + ", " +
                            py::cast<std::string>(q("revision")) +
                            ", CAST(pg_snapshot_xmin(pg_current_snapshot()) AS text) FROM " +
                            py::cast<std::string>(preparer.attr("format_table")(table)) + " WHERE " +
                            py::cast<std::string>(q("eid")) + " = 1";
    py::object row = session.attr("execute")(sa.attr("text")(sql)).attr("first")();
    if (row.is_none()) return py::none();
    return py::make_tuple(row[py::int_(0)], row[py::int_(1)], row[py::int_(2)]);
}

// The sentences of the changes written by the transaction :mark and later ones (at most :limit rows), in
// the order of the transactions: read from the index of the transaction ids whatever the planner estimates
// of them (without that order it may scan every change kept).
py::object changes_since_statement(const py::object& session) {
    py::object preparer = session.attr("get_bind")().attr("dialect").attr("identifier_preparer");
    auto q = [&](const py::object& name) { return py::cast<std::string>(preparer.attr("quote")(name)); };
    py::object link = models("is_interpreted_as").attr("__table__");
    const std::string changes = py::cast<std::string>(preparer.attr("format_table")(models("answer_changes_table")()));
    const std::string links = py::cast<std::string>(preparer.attr("format_table")(link));
    const std::string from = q(link.attr("c")["eid_from"].attr("name")), to = q(link.attr("c")["eid_to"].attr("name"));
    const std::string sentence = q(py::str("sentence")), answer = q(py::str("answer")), xact = q(py::str("xact"));
    return py::module_::import("sqlalchemy").attr("text")(
        "SELECT COALESCE(c." + sentence + ", i." + from + ") FROM " + changes + " c LEFT JOIN " + links + " i ON c." +
        sentence + " IS NULL AND i." + to + " = c." + answer + " WHERE c." + xact +
        " >= CAST(:mark AS xid8) ORDER BY c." + xact + " LIMIT :limit");
}

py::list logged_unsettled(const py::object& session, const py::object& chat, const py::object& own,
                          const py::object& allowed, const py::dict& params, const py::object& revision,
                          ContextReads& reads) {
    py::dict any_own = params.attr("copy")();  // the statements below name no :own
    any_own.attr("pop")("own", py::none());
    py::object kept = kept_verdicts();
    py::object key = verdicts_key(chat, allowed);
    py::object entry = kept.attr("get")(key);  // read, not taken (see kept_unsettled)
    py::object token = revision[py::int_(0)], now = revision[py::int_(1)];
    py::set unsettled;
    bool again = true;
    if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 4 &&
        py::object(py::tuple(entry)[0]).equal(token) && py::object(py::tuple(entry)[1]).equal(now)) {
        py::tuple old(entry);
        py::dict since;
        since["mark"] = old[2];
        since["limit"] = kNewRowsRead + 1;
        py::list rows(session.attr("execute")(changes_since_statement(session), since).attr("all")());
        // The changes read are those of the revision read first (a clearing in between raises it).
        py::object still = read_logged_revision(session);
        if (!still.is_none() && py::object(still[py::int_(0)]).equal(token) &&
            py::object(still[py::int_(1)]).equal(now) && py::len(rows) <= kNewRowsRead) {
            py::set recheck;
            for (py::handle eid : py::object(old[3])) recheck.add(eid);
            for (py::handle row : rows)
                if (!row[py::int_(0)].is_none()) recheck.add(row[py::int_(0)]);
            add_rechecked(session, allowed, any_own, recheck, unsettled, reads);
            again = false;
        }
    }
    if (again) {
        without_jit(session);
        add_unsettled(session, allowed, any_own, Among::kAll, unsettled, reads);
    }
    return keep_verdicts(kept, key, py::make_tuple(token, now, revision[py::int_(2)]), unsettled, own);
}

py::list kept_unsettled(const py::object& session, const py::object& chat, const py::object& own,
                        const py::object& allowed, const py::dict& params, ContextReads& reads) {
    const bool postgres = py::str("postgresql").equal(session.attr("get_bind")().attr("dialect").attr("name"));
    py::object revision = postgres ? read_logged_revision(session) : read_revision(session, reads);
    if (revision.is_none()) {
        without_jit(session);
        return first_column(unsettled_rows(session, allowed, params, Among::kBelowOwn, reads));
    }
    if (postgres) return logged_unsettled(session, chat, own, allowed, params, revision, reads);
    py::dict any_own = params.attr("copy")();  // the statements below name no :own
    any_own.attr("pop")("own", py::none());

    py::object kept = kept_verdicts();
    py::object key = verdicts_key(chat, allowed);
    // Read, not taken: answers of the chat in other threads at once start from the same entry, and each
    // stores one whole entry of its own (one operation each, so no thread sees half of one).
    py::object entry = kept.attr("get")(key);

    py::module_ sa = py::module_::import("sqlalchemy");
    py::object select = sa.attr("select");
    py::object chat_link = models("has_nl_sentence"), answer_link = models("is_interpreted_as"),
               connector_link = models("connects_via_db_connection");
    py::object token = revision[py::int_(0)];
    py::object changes = models("answer_changes_table")();
    py::object chat_mark, answer_mark, connector_mark, change_mark;
    py::set unsettled;
    bool again = true;
    py::object now = revision[py::int_(1)];
    auto after = [&](const py::object& column) { return column.attr("__gt__")(sa.attr("bindparam")("mark")); };
    if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 7 &&
        py::object(py::tuple(entry)[0]).equal(token) && py::object(py::tuple(entry)[1]).equal(now)) {
        py::tuple old(entry);
        chat_mark = old[2];
        answer_mark = old[3];
        connector_mark = old[4];
        change_mark = old[5];
        py::set recheck;
        for (py::handle eid : py::object(old[6])) recheck.add(eid);
        // Sentences added to the chat since.
        py::dict of_chat;
        of_chat["chat"] = chat;
        of_chat["mark"] = chat_mark;
        for (py::handle row : reads.rows("added", py::make_tuple(chat_link), [&] {
                 return select(chat_link.attr("eid"), chat_link.attr("eid_to"))
                     .attr("where")(eq(chat_link.attr("eid_from"), sa.attr("bindparam")("chat")), after(chat_link.attr("eid")));
             }, of_chat)) {
            recheck.add(row[py::int_(1)]);
            chat_mark = larger(chat_mark, py::reinterpret_borrow<py::object>(row[py::int_(0)]));
        }
        // Answers linked to sentences since, and connectors linked to answers since (any chat's: the
        // statement below keeps the chat's own).
        py::dict since;
        since["mark"] = answer_mark;
        py::list answered_rows = reads.rows("answered", py::make_tuple(answer_link), [&] {
            return select(answer_link.attr("eid"), answer_link.attr("eid_from"))
                .attr("where")(after(answer_link.attr("eid")))
                .attr("order_by")(answer_link.attr("eid"))
                .attr("limit")(kNewRowsRead + 1);
        }, since);
        since["mark"] = connector_mark;
        py::list connected_rows = reads.rows("connected", py::make_tuple(connector_link, answer_link), [&] {
            return select(connector_link.attr("eid"), answer_link.attr("eid_from"))
                .attr("select_from")(connector_link)
                .attr("outerjoin")(answer_link, eq(answer_link.attr("eid_to"), connector_link.attr("eid_from")))
                .attr("where")(after(connector_link.attr("eid")))
                .attr("order_by")(connector_link.attr("eid"))
                .attr("limit")(kNewRowsRead + 1);
        }, since);
        // Sentences whose text, answers or links were changed or deleted since (the database's triggers).
        since["mark"] = change_mark;
        py::list changed_rows = reads.rows("changed", py::make_tuple(changes), [&] {
            py::object c = changes.attr("c");
            return select(c.attr("eid"), c.attr("sentence"))
                .attr("where")(after(c.attr("eid")))
                .attr("order_by")(c.attr("eid"))
                .attr("limit")(kNewRowsRead + 1);
        }, since);
        // The changes read are those of the revision read first (a clearing in between raises it).
        py::object still = read_revision(session, reads);
        if (!still.is_none() && still.equal(revision) && py::len(answered_rows) <= kNewRowsRead &&
            py::len(connected_rows) <= kNewRowsRead && py::len(changed_rows) <= kNewRowsRead) {
            for (py::handle row : changed_rows) {
                if (!row[py::int_(1)].is_none()) recheck.add(row[py::int_(1)]);
                change_mark = larger(change_mark, py::reinterpret_borrow<py::object>(row[py::int_(0)]));
            }
            for (py::handle row : answered_rows) {
                recheck.add(row[py::int_(1)]);
                answer_mark = larger(answer_mark, py::reinterpret_borrow<py::object>(row[py::int_(0)]));
            }
            for (py::handle row : connected_rows) {
                if (!row[py::int_(1)].is_none()) recheck.add(row[py::int_(1)]);
                connector_mark = larger(connector_mark, py::reinterpret_borrow<py::object>(row[py::int_(0)]));
            }
            add_rechecked(session, allowed, any_own, recheck, unsettled, reads);
            again = false;
        }
    }
    if (again) {
        // The highest keys first, then the verdicts: a link made between the two is read again next time.
        py::dict of_chat;
        of_chat["chat"] = chat;
        chat_mark = max_key(reads, "max.chat", chat_link, chat_link.attr("eid"), chat_link.attr("eid_from"), of_chat);
        answer_mark = max_key(reads, "max.answer", answer_link, answer_link.attr("eid"), py::none(), py::dict());
        connector_mark = max_key(reads, "max.connector", connector_link, connector_link.attr("eid"), py::none(), py::dict());
        change_mark = max_key(reads, "max.change", changes, changes.attr("c").attr("eid"), py::none(), py::dict());
        add_unsettled(session, allowed, any_own, Among::kAll, unsettled, reads);
    }
    return keep_verdicts(kept, key, py::make_tuple(token, now, chat_mark, answer_mark, connector_mark, change_mark),
                         unsettled, own);
}

// The records read here are handed on to the parse and to the chat's reused texts, which each ask a record for
// its chat (the first of its `nlchat_parents`): a lazy load, two statements per record and answer. A record
// linked to this chat alone gets that list now, as its lazy load would set it, from one statement for all of
// them; a record linked to more chats, or whose list is loaded already, is left to load its own.
void set_only_chat(const py::object& session, const py::list& loaded, const py::object& chat, ContextReads& reads) {
    if (py::len(loaded) == 0) return;
    py::module_ orm_attributes = py::module_::import("sqlalchemy.orm.attributes");
    py::object link = models("has_nl_sentence");
    py::list keys;
    std::vector<py::object> waiting;
    for (py::handle record : loaded) {
        py::object state = orm_attributes.attr("instance_state")(record);
        if (py::dict(state.attr("dict")).contains("nlchat_parents")) continue;
        keys.append(record.attr("eid"));
        waiting.push_back(py::reinterpret_borrow<py::object>(record));
    }
    if (waiting.empty()) return;
    // Each record's links: (sentence, how many chats, the lowest chat key) in one statement.
    py::dict of_records;
    of_records["keys"] = keys;
    py::list counts = reads.rows("only chat", py::make_tuple(link), [&] {
        py::module_ sa = py::module_::import("sqlalchemy");
        py::object to = link.attr("eid_to"), from = link.attr("eid_from");
        return sa.attr("select")(to, sa.attr("func").attr("count")(from), sa.attr("func").attr("min")(from))
            .attr("where")(to.attr("in_")(sa.attr("bindparam")("keys", py::arg("expanding") = true)))
            .attr("group_by")(to);
    }, of_records);
    std::set<long long> only_here;
    for (py::handle row : counts)
        if (py::cast<long long>(row[py::int_(1)]) == 1 && py::object(row[py::int_(2)]).equal(chat))
            only_here.insert(py::cast<long long>(row[py::int_(0)]));
    if (only_here.empty()) return;
    py::object chat_record = session.attr("get")(models("NLChat"), chat);
    if (chat_record.is_none()) return;
    for (const py::object& record : waiting) {
        if (only_here.count(py::cast<long long>(record.attr("eid"))) == 0) continue;
        py::list chats;
        chats.append(chat_record);
        orm_attributes.attr("set_committed_value")(record, "nlchat_parents", chats);
    }
}

// The delimit structures of the chat's sentences before `own`: the unsettled ones parsed in chat order;
// of the settled ones, the texts the parse would have added to the chat's reused texts, for the latest
// REUSED_TEXTS_PER_CHAT of them (the list keeps no more), added in the same order.
py::object delimit_of_unsettled(const py::object& session, const py::object& sentence, const py::object& chat,
                                const py::object& own, const py::object& connector, ContextReads& reads) {
    // The pooled connection is given back whenever other code runs in between (it may check out one of its
    // own): a thread holds one connection at a time, as the host's pool hands them out.
    reads.give_back();
    py::object allowed = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.wendle")
                             .attr("resolve_chat_scope")(sentence)
                             .attr("db_connector_eids");
    py::dict params;
    params["chat"] = chat;
    params["own"] = own;
    params["sql"] = "SQL";
    params["orm_sql"] = "ORM SQL";
    params["delimit"] = "%delimit%";
    if (!allowed.is_none()) params["allowed"] = py::list(allowed);
    py::list unsettled_eids = kept_unsettled(session, chat, own, allowed, params, reads);

    py::object select = kestrum::native::import_attr("sqlalchemy", "select");
    py::object record_class = models("NLSentence");
    py::object link = models("has_nl_sentence");
    py::object key = record_class.attr("eid");
    py::object kept = py::module_::import(kVinsk).attr("REUSED_TEXTS_PER_CHAT");
    // The latest sentences' texts from their links (one statement, no record made for them); whole records
    // only for the unsettled ones, which are parsed, and for the first settled sentence of each run, whose
    // chat the run's texts are added to. A link whose sentence row is gone counts for the limit, as it
    // always did, and adds nothing.
    // The links are cut to the limit before the join, so the join reads no more than the limit.
    py::dict of_chat;
    of_chat["chat"] = chat;
    of_chat["own"] = own;
    of_chat["kept"] = kept;
    py::list recent = reads.rows("recent", py::make_tuple(record_class, link), [&] {
        py::object bind = py::module_::import("sqlalchemy").attr("bindparam");
        py::object linked = link.attr("eid_to");
        py::object latest = select(linked)
                                .attr("where")(eq(link.attr("eid_from"), bind("chat")), linked.attr("__lt__")(bind("own")))
                                .attr("order_by")(linked.attr("desc")())
                                .attr("limit")(bind("kept"))
                                .attr("subquery")();
        py::object latest_key = latest.attr("c").attr("eid_to");
        return select(latest_key, key, record_class.attr("nl_sentence"))
            .attr("select_from")(latest)
            .attr("outerjoin")(record_class, eq(key, latest_key));
    }, of_chat);
    std::map<long long, py::object> settled_texts;  // eid -> text (None kept: it adds nothing)
    for (py::handle row : recent) {
        py::object found = py::reinterpret_borrow<py::object>(row[py::int_(1)]);
        if (found.is_none()) continue;
        settled_texts.emplace(py::cast<long long>(found), py::reinterpret_borrow<py::object>(row[py::int_(2)]));
    }
    std::set<long long> unsettled;
    for (py::handle k : unsettled_eids) unsettled.insert(py::cast<long long>(k));
    // The sentences in chat order, each told unsettled or not, and the first settled one with a text of
    // each run: the records wanted.
    auto runs = [&](const std::set<long long>& present, std::set<long long>& owners) {
        std::set<long long> order;
        for (const auto& [k, _] : settled_texts) order.insert(k);
        for (long long k : present) order.insert(k);
        owners.clear();
        bool open = false;
        for (long long k : order) {
            if (present.count(k) != 0) {
                open = false;
            } else if (!open && !settled_texts[k].is_none()) {
                owners.insert(k);
                open = true;
            }
        }
        return order;
    };
    // Read by key: the unsettled records and the owners of the runs. A sentence deleted meanwhile is left
    // out (its text as well) and the runs are worked out again, reading any new owner.
    std::set<long long> owners;
    std::map<long long, py::object> records;
    std::set<long long> present = unsettled, asked;
    std::set<long long> order;
    while (true) {
        order = runs(present, owners);
        py::list wanted;
        for (long long k : present)
            if (asked.insert(k).second) wanted.append(py::int_(k));
        for (long long k : owners)
            if (asked.insert(k).second) wanted.append(py::int_(k));
        if (py::len(wanted) == 0) break;
        reads.give_back();  // the records are the session's own
        py::object statement = select(record_class).attr("where")(key.attr("in_")(wanted));
        py::list loaded;
        for (py::handle record : session.attr("execute")(statement).attr("scalars")()) {
            records.emplace(py::cast<long long>(record.attr("eid")), py::reinterpret_borrow<py::object>(record));
            loaded.append(record);
        }
        for (py::handle k : wanted) {
            const long long eid = py::cast<long long>(k);
            if (records.count(eid) != 0) continue;
            present.erase(eid);
            settled_texts.erase(eid);
        }
        set_only_chat(session, loaded, chat, reads);
    }
    reads.give_back();

    py::list delimit;
    py::list parsed_run, settled_run;
    py::object settled_owner = py::none();
    auto flush_parsed = [&]() {
        if (py::len(parsed_run) == 0) return;
        py::object found = pipeline().attr("collect_delimit_SVO_structures_of_sentences")(parsed_run, connector);
        for (py::handle item : found) delimit.append(item);
        parsed_run = py::list();
    };
    auto flush_settled = [&]() {
        if (py::len(settled_run) == 0) return;
        // Added through an earlier sentence read in this session, whose chat can be read, as its parse would.
        py::module_::import(kVinsk).attr("_remember_reused_texts")(settled_owner, settled_run);
        settled_run = py::list();
    };
    for (long long k : order) {
        if (present.count(k) != 0) {
            flush_settled();
            parsed_run.append(records[k]);
            continue;
        }
        flush_parsed();
        py::object text = settled_texts[k];
        if (text.is_none()) continue;
        if (owners.count(k) != 0) settled_owner = records[k];
        settled_run.append(text.attr("replace")("\r", "").attr("replace")("\n", "").attr("strip")());
    }
    flush_settled();
    flush_parsed();
    return std::move(delimit);
}

py::object delimit_before(py::object sentence, py::object connector) {
    py::object eid = kestrum::native::getattr_or(sentence, "eid", py::none());
    if (eid.is_none()) return py::list();
    py::object own = py::int_(eid);
    py::object session = open_session();
    try {
        ContextReads reads(session);
        py::object link = models("has_nl_sentence");
        py::object table = link.attr("__table__");
        // The link's row as the record's query reads it (every column, the first row found).
        py::dict of_sentence;
        of_sentence["own"] = own;
        py::list links = reads.rows("sentence.link", py::make_tuple(link), [&] {
            py::module_ sa = py::module_::import("sqlalchemy");
            return sa.attr("select")(table).attr("where")(eq(table.attr("c").attr("eid_to"), sa.attr("bindparam")("own")));
        }, of_sentence);
        py::object result = py::list();
        if (py::len(links) != 0) {
            py::object at = py::list(table.attr("c").attr("keys")()).attr("index")("eid_from");
            py::object chat = py::object(links[0])[at];
            if (!stored_answers_looked_up()) {
                reads.give_back();
                py::list preceding = chat_sentences(session, chat, own);
                result = pipeline().attr("collect_delimit_SVO_structures_of_sentences")(preceding, connector);
            } else {
                result = delimit_of_unsettled(session, sentence, chat, own, connector, reads);
            }
        }
        reads.give_back();
        session.attr("close")();
        return result;
    } catch (...) {
        session.attr("close")();
        throw;
    }
}

std::string sentence_content(py::object sentence, bool results_only, py::object target_entities) {
    std::string view;
    if (!results_only) view += editable_row(sentence, false);
    py::object config = kestrum::native::import_attr("kestrum.modules.nlp.platform.tamberl", "dw_obtain_config")();
    AnsweringSettings settings = read_answering_settings(config);
    py::object obtain = kestrum::native::import_attr("kestrum.modules.nlp.platform.tamberl", "dw_obtain_db_connector");
    py::object connector = obtain(sentence, settings.default_database_name)[py::int_(0)];
    const bool agents = read_agent_switch(config);
    py::object registry =
        kestrum::native::import_attr("kestrum.modules.nlp.nlp_chat_logic.jaspel", "NamedDatasetRegistry")();
    py::list sro;
    py::object tools = agents ? build_agent_tools(sentence, registry) : py::object(py::none());
    try {
        try {
            AnswerSlot slot;
            py::object delimit = state("_delimit_svo_structures_before_nlsentence_in_its_nlchat")(sentence, connector);
            py::object result = pipeline().attr("parse_and_execute_actions_for_all_sentences")(
                sentence, sentence, "execute_dw_commands"_a = true, "LLM_VuvedEdizIrid"_a = registry,
                "agent_tools"_a = tools, "SRO_sentence_schemas_in_all_ask_sentences"_a = sro,
                "DbConnector_entity"_a = connector, "target_entities"_a = target_entities,
                "SVO_sub_sentences_structures_to_append_to_sentences"_a = delimit);
            view += text_of(result[py::int_(0)]);
        } catch (py::builtin_exception& e) {
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object eid = kestrum::native::getattr_or(sentence, "eid", py::none());
        if (eid.is_none()) eid = py::str("");
        state("dw_log")(1, "An error has occurred answering NLSentence", eid, "in get_nlsentence_custom_view_content:",
                        e.value());
        demote_confidence(eid, py::none());
        view += error_card_html(translate(kErrorMessage));
    }
    return repair(py::str(view));
}

// What the process keeps of a chat between its answers outside the page's own state: the texts its
// follow-ups are searched under (vinsk, by the chat's eid), its unsettled sentences (here, by (eid, scope))
// and the agents' conversation memories (quavel, by ("chat:<eid>", user)). Both stores are bounded; a deleted chat's entries are dropped at once. Only
// modules already loaded are looked at: one not loaded keeps nothing.
void forget_chat_state(const py::object& chat_eid) {
    if (chat_eid.is_none()) return;
    PyObject* modules = PyImport_GetModuleDict();
    auto loaded = [&](const char* name) -> py::object {
        PyObject* found = PyDict_GetItemString(modules, name);  // borrowed
        return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
    };
    py::object vinsk = loaded("kestrum.modules.nlp.nlp_chat_logic.vinsk");
    if (!vinsk.is_none()) {
        py::object by_chat = py::getattr(vinsk, "_reused_texts_by_chat", py::none());
        if (!by_chat.is_none()) by_chat.attr("pop")(chat_eid, py::none());
    }
    py::object kept = py::getattr(module_ref(), kKeptVerdicts, py::none());
    if (!kept.is_none()) {
        py::list keys(kept);  // a copy: the dict is changed below
        for (py::handle key : keys)
            if (PyTuple_Check(key.ptr()) && PyTuple_GET_SIZE(key.ptr()) >= 1 &&
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(key.ptr(), 0)).equal(chat_eid))
                kept.attr("pop")(key, py::none());
    }
    py::object quavel = loaded("kestrum.modules.nlp.nlp_chat_logic.quavel");
    if (!quavel.is_none()) {
        py::object memories = py::getattr(quavel, "langchain_agent_memories", py::none());
        if (PyDict_Check(memories.ptr())) {
            py::object chat_key = py::str("chat:") + py::str(chat_eid);
            py::list keys(memories);  // a copy: the dict is changed below
            for (py::handle key : keys) {
                if (PyTuple_Check(key.ptr()) && PyTuple_GET_SIZE(key.ptr()) >= 1 &&
                    py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(key.ptr(), 0)).equal(chat_key))
                    memories.attr("pop")(key, py::none());
            }
        }
    }
}

}  // namespace

void bind_sentence(py::module_& m) {
    m.attr(kKeptVerdicts) = py::module_::import("collections").attr("OrderedDict")();
    m.attr(kStatements) = py::dict();
    m.attr("_delimit_plain_reads") = py::bool_(true);
    m.def(
        "get_nlsentence_custom_view_content",
        [](py::object nl_sentence_entity, py::object results_only, py::object target_entities) {
            return sentence_content(std::move(nl_sentence_entity), PyObject_IsTrue(results_only.ptr()) == 1,
                                    std::move(target_entities));
        },
        py::arg("nl_sentence_entity"), py::arg("results_only") = false, py::arg("target_entities") = py::none(),
        "The HTML of one NL Sentence answered on its own: its editable fields (unless results_only) and its answer.");
    m.def("_delimit_svo_structures_before_nlsentence_in_its_nlchat", &delimit_before, py::arg("nl_sentence_entity"),
          py::arg("db_connector_entity"),
          "The delimit SVO structures the sentences before this one in its NL Chat leave, in answering order.");
    m.def("_forget_nlchat_state", &forget_chat_state, py::arg("nl_chat_eid"),
          "Drops what the process keeps of a chat between its answers (the follow-up texts and the agents' "
          "conversation memories); called when the chat is deleted.");
    m.def(
        "_demote_confidence_on_failure",
        [](py::object eid, py::object session) { demote_confidence(eid, session); }, py::arg("eid"),
        py::arg("session") = py::none(),
        "Sets the confidence of the sentence's newest stored answer to 0.0 after a failed answer; never raises.");
}

}  // namespace kestrum::quillet
