// The schema a sentence is answered against, and the delimit structures of a chat's earlier sentences.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "answering.hpp"
#include "kestrum/native/host_log.hpp"
#include "quavel.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

std::string connector_label(const py::object& connector) {
    for (const char* field : {"database_alias", "database_name"}) {
        py::object value = attr_or_none(connector, field);
        if (!value.is_none() && truthy(value)) return py::str(value);
    }
    return "unknown";
}

py::tuple connector_schema(const py::object& entity, const py::object& connector) {
    py::object locale = attr_or_none(entity, "nl_sentence_language");
    py::object tables = neighbour(kGrellin, "grellin_data_model_for_answering")(connector, py::arg("locale") = locale);
    py::tuple three = loaded_module("builtins").attr(KS("tuple"))(tables);
    if (three.size() != 3) throw py::value_error("the connector's schema is not three tables");
    return three;
}

py::tuple host_schema(const py::object& self, const py::object& entity, const py::object& redis_db) {
    py::object tables = neighbour(kGrellin, "grellin_data_model_in_memory_db")(self, entity, redis_db);
    return loaded_module("builtins").attr(KS("tuple"))(tables);
}

AnsweringSchema read_answering_schema(const py::object& self, const py::object& entity, const py::object& connector,
                                      const py::object& redis_db, const char* failure_text) {
    AnsweringSchema s;
    if (!connector.is_none() && truthy(connector)) {
        try {
            py::tuple three = connector_schema(entity, connector);
            s.types = three[0];
            s.attributes = three[1];
            s.relations = three[2];
            s.command_type = py::str("SQL");
            s.connector = connector;
            return s;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object err = e.value();
            log(1, py::str(std::string(failure_text) + "\"" + connector_label(connector) +
                           "\" — falling back to in-memory schema:"),
                err);
            s.failed_connector = connector;
            s.failure = err;
        }
    }
    py::tuple three = host_schema(self, entity, redis_db);
    s.types = three[0];
    s.attributes = three[1];
    s.relations = three[2];
    s.command_type = own("native_data_access_dialect");
    s.connector = py::none();
    return s;
}

namespace {

py::tuple load_answering_schema(py::object self, py::object entity, py::object connector, py::object redis_db) {
    AnsweringSchema s = read_answering_schema(self, entity, connector, redis_db, "Schema introspection failed for ");
    return py::make_tuple(s.types, s.attributes, s.relations, s.command_type, s.connector);
}

bool is_candidate(const py::handle& sub_sentence) {
    py::object type = attr_or_none(sub_sentence, "type");
    if (type.is_none()) return false;
    if (!py::str(type).attr(KS("__contains__"))("Sentence").cast<bool>()) return false;
    py::object verbs = attr_or_none(sub_sentence, "verbs");
    return !verbs.is_none() && truthy(verbs);
}

// The delimit structures one parsed sentence leaves: those of its records that are delimit sentences (by
// their stored answer's action, else by the action their verbs determine), with their colloquial context.
// `settled` tells whether none of its records found a stored answer or is a delimit sentence.
py::list delimit_of_parse(const py::object& records, const py::object& locale, py::object& synonyms_df,
                          bool& settled) {
    py::list delimit;
    settled = true;
    for (py::handle record : records) {
        py::object subs = record[py::str("SVO_sub_sentences_structures_in_a_sentence")];
        py::object stored = record[py::str("existing_NLAnswer_entity")];
        bool is_delimit = false;
        if (!stored.is_none()) {
            settled = false;
            py::object action = neighbour(kVinsk, "nl_answer_action_to_execute")(stored);
            is_delimit = py::str("delimit").equal(action);
        } else {
            for (py::handle sub : subs) {
                if (!is_candidate(sub)) continue;
                if (synonyms_df.is_none()) {
                    synonyms_df = neighbour(kGrellin, "initialize_synonyms")(locale, py::none(),
                                                                             py::arg("cache_synonyms") = true);
                }
                py::object verb_tokens = attr_or_none(sub, "verb_tokens");
                py::object verb = verb_tokens.is_none() || py::len(verb_tokens) == 0
                                      ? py::object(py::str(""))  // a verbless question
                                      : py::object(verb_tokens[py::int_(0)].attr(KS("lemma_")));
                py::object objects = attr_or_none(sub, "objects");
                if (objects.is_none() || !truthy(objects)) objects = py::list();
                py::object modifiers = attr_or_none(sub, "object_modifiers");
                if (modifiers.is_none() || !truthy(modifiers)) modifiers = py::list();
                py::tuple action = own("determine_action_to_execute")(verb, objects, modifiers, locale,
                                                                      py::arg("synonyms_df") = synonyms_df);
                if (py::str("delimit").equal(action[0])) {
                    is_delimit = true;
                    break;
                }
            }
        }
        if (!is_delimit) continue;
        settled = false;
        for (py::handle sub : subs) delimit.append(sub);
        py::object context = record.attr(KS("get"))("colloquial_context");
        if (!context.is_none()) {
            for (py::handle s : context.attr(KS("SVO_structures"))) delimit.append(s);
        }
    }
    return delimit;
}

// ---- the parses of a chat's earlier sentences, kept between its answers ----
// An answer parses the earlier sentences of its chat that no stored answer settles; while many people ask
// in one chat at once, those are mostly the sentences still being answered, and every answer would parse
// them again until their own answers land. The process therefore keeps, per sentence, the outcome of a
// parse that found no stored answer and no delimit sentence: it leaves no delimit structure, only its
// texts among the chat's reused texts. The next parse of that sentence is taken from it when
//   - the sentence still has no answer linked to it at all (one indexed read for the sentences looked up),
//   - its columns hold what they held,
//   - and the settings, the attributes table of the schema it is answered against (all the parse reads of
//     the connector), the language pipeline and the synonyms table are the very objects the parse read
//     (each is a new object once it changes).
// Its texts are then added to the chat's reused texts, in order, as the parse adds them. Anything else
// (a delimit sentence, a stored answer found, a record that is not a loaded row) is parsed as always.
// This holds at any log level: the trace of the earlier sentence's parse was printed by the parse that
// kept it (and by the sentence's own answer), so a taken outcome prints one line saying so instead of
// the same trace once more for every later answer of the chat.
// Entries: `_delimit_parse_outcomes`, an OrderedDict of at most kOutcomesKept sentences, least recently
// used dropped; an entry holds its inputs by weak reference only. `_delimit_parses_kept = False` turns
// it off.
constexpr Py_ssize_t kOutcomesKept = 1000;
const char* const kKeptOutcomes = "_delimit_parse_outcomes";

// A mapped record's key and its loaded column values; None when it is not a loaded row of a session.
struct LoadedRow {
    py::object eid;
    py::object session;
    py::tuple values;
};

std::optional<LoadedRow> loaded_row(const py::object& sentence) {
    py::object state = loaded_module("sqlalchemy").attr(KS("inspect"))(sentence, py::arg("raiseerr") = false);
    if (state.is_none() || !py::hasattr(state, KS("identity"))) return std::nullopt;
    py::object identity = state.attr(KS("identity"));
    py::object session = state.attr(KS("session"));
    if (identity.is_none() || session.is_none() || py::len(identity) != 1) return std::nullopt;
    py::dict loaded = state.attr(KS("dict"));
    py::list values;
    for (py::handle key : state.attr(KS("mapper")).attr(KS("column_attrs")).attr(KS("keys"))()) {
        if (!loaded.contains(key)) return std::nullopt;  // expired: not read here
        values.append(loaded[key]);
    }
    return LoadedRow{identity[py::int_(0)], session, py::tuple(values)};
}

py::object language_of(const py::object& sentence) {
    py::object lang = attr_or_none(sentence, "nl_sentence_language");
    if (lang.is_none() || (PyUnicode_Check(lang.ptr()) && py::len(lang) == 0)) return py::str("en");
    return lang;
}

py::object weak(const py::object& value) {
    try {
        return loaded_module("weakref").attr(KS("ref"))(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
}

// What the parse of a sentence read besides the sentence: (settings, attributes, pipeline, synonyms),
// as they stand now for the sentence's language; None when the pipeline in place is not that language's.
class ParseInputs {
  public:
    py::object now(const py::object& sentence, const py::object& attributes) {
        py::object language = language_of(sentence);
        py::dict vinsk = py::reinterpret_borrow<py::dict>(PyModule_GetDict(loaded_module(kVinsk).ptr()));
        if (!vinsk.contains("nlp") || !vinsk.contains("locale") || !py::object(vinsk["locale"]).equal(language))
            return py::none();
        if (settings_.is_none()) settings_ = neighbour(kTamberl, "dw_obtain_config")();
        py::object synonyms = synonyms_.attr(KS("get"))(language);
        if (synonyms.is_none()) {
            synonyms = neighbour(kGrellin, "initialize_synonyms")(language, py::none(), py::arg("cache_synonyms") = true);
            synonyms_[language] = synonyms;
        }
        return py::make_tuple(settings_, attributes, vinsk["nlp"], synonyms);
    }

  private:
    py::object settings_ = py::none();
    py::dict synonyms_;
};

// The kept outcome's texts when it stands for the sentence now, else None.
py::object kept_outcome(const py::object& kept, const LoadedRow& row, const py::object& inputs) {
    py::object entry = kept.attr(KS("get"))(row.eid);
    if (entry.is_none() || inputs.is_none()) return py::none();
    py::tuple e = entry;  // (values, (weak inputs...), texts)
    if (!py::object(e[0]).equal(row.values)) return py::none();
    py::tuple refs = e[1], now = inputs;
    for (Py_ssize_t k = 0; k < py::len(refs); ++k)
        if (!py::object(refs[k]()).is(now[k])) return py::none();
    try {
        kept.attr(KS("move_to_end"))(row.eid);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyError)) throw;  // dropped meanwhile by another answer: still what it was
    }
    return e[2];
}

py::tuple texts_of(const py::object& records) {
    py::list texts;
    for (py::handle record : records) texts.append(record[py::str("sentence_text")]);
    return py::tuple(texts);
}

void keep_outcome(const py::object& kept, const LoadedRow& row, const py::object& inputs, const py::tuple& texts) {
    if (inputs.is_none()) return;
    py::list refs;
    for (py::handle value : py::tuple(inputs)) {
        py::object ref = weak(py::reinterpret_borrow<py::object>(value));
        if (ref.is_none()) return;
        refs.append(ref);
    }
    kept[row.eid] = py::make_tuple(row.values, py::tuple(refs), texts);
    kept.attr(KS("move_to_end"))(row.eid);
    while (py::len(kept) > kOutcomesKept) kept.attr(KS("popitem"))(py::arg("last") = false);
}

// ---- the same outcomes, shared by the processes of one host database ----
// Each process of the host keeps its own outcomes, so with several workers each one would still parse every
// sentence being answered once. An outcome is therefore also written to the host database's table of parse
// outcomes (models.delimit_parse_outcomes_table, made at start), under a digest of what makes it stand for
// the sentence in any process: the sentence's columns, the content of the settings, of the attributes table,
// of the pipeline (its configuration and meta) and of the synonyms table, and the files of the modules that
// parse. A process that keeps no outcome of a sentence reads the table's row of it (by key) and takes the
// texts when the digest is the one it works out now, under the conditions of the kept outcomes above. A
// content's fingerprint is worked out once per object (`_delimit_parse_fingerprints`, at most
// kFingerprintsKept objects, held weakly); an object whose content cannot be fingerprinted shares nothing.
// Answers that start while one of them parses a sentence would parse it as well, so the first to miss
// claims the parse (a row of the digest without texts, written in a transaction of its own) and the others
// wait for its outcome, at most `_delimit_claim_wait` seconds (then they parse it themselves). After the
// parse the row gets the texts, or "parse it" when the parse left more than texts (a delimit sentence,
// a stored answer found): those are parsed at every answer without waiting. A failed parse ends its claim.
// A row that cannot be written (a busy database) is left to the next parse. `_delimit_parses_shared = False`
// turns it off; the rows of sentences answered since, or claimed, are deleted at start.
constexpr Py_ssize_t kFingerprintsKept = 64;
const char* const kFingerprints = "_delimit_parse_fingerprints";

py::bytes pickled(const py::handle& value) {
    return loaded_module("pickle").attr(KS("dumps"))(value, py::arg("protocol") = 4);
}

py::str sha256(const py::bytes& data) {
    return loaded_module("hashlib").attr(KS("sha256"))(data).attr(KS("hexdigest"))();
}

// What the content of one of the parse's inputs is, in a form that is the same in every process.
py::object content_of(const py::object& value, Py_ssize_t position) {
    if (position == 0 && py::hasattr(value, KS("sections")) && py::hasattr(value, KS("items"))) {
        py::list sections;  // the settings: every section's options as read, the defaults first
        for (py::handle item : value.attr(KS("items"))()) {
            py::list options;
            for (py::handle option : item[py::int_(1)].attr(KS("items"))()) options.append(option);
            sections.append(py::make_tuple(item[py::int_(0)], options));
        }
        return std::move(sections);
    }
    if (position == 2) {  // the pipeline: its configuration and meta, as spaCy writes them
        py::object json = loaded_module("json");
        return py::make_tuple(value.attr(KS("config")).attr(KS("to_str"))(), value.attr(KS("pipe_names")),
                              json.attr(KS("dumps"))(value.attr(KS("meta")), py::arg("sort_keys") = true,
                                                     py::arg("default") = loaded_module("builtins").attr(KS("repr"))));
    }
    return value;  // the tables: pickled as they are
}

// The fingerprint of an input's content (kept for the object), or None when it has none.
py::object fingerprint(const py::object& value, Py_ssize_t position) {
    py::dict kept = own(kFingerprints);
    py::object key = py::make_tuple(position, py::int_(reinterpret_cast<std::uintptr_t>(value.ptr())));
    py::object entry = kept.attr(KS("get"))(key);
    if (!entry.is_none() && py::object(py::tuple(entry)[0]()).is(value)) return py::tuple(entry)[1];
    py::object ref = weak(value);
    if (ref.is_none()) return py::none();
    py::object found;
    try {
        found = sha256(pickled(content_of(value, position)));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        found = py::none();
    }
    if (py::len(kept) >= kFingerprintsKept) {
        py::list dead;
        for (auto item : kept)
            if (py::reinterpret_borrow<py::tuple>(item.second)[0]().is_none()) dead.append(item.first);
        for (py::handle k : dead) kept.attr(KS("pop"))(k);
        if (py::len(kept) >= kFingerprintsKept) kept.clear();
    }
    kept[key] = py::make_tuple(ref, found);
    return found;
}

// The files of the modules whose code the parse runs (path, size, modification time): a process of
// another build works out other digests.
py::object build_of_parse() {
    static PyObject* build = nullptr;
    if (build != nullptr) return py::reinterpret_borrow<py::object>(build);
    py::object find_spec = loaded_module("importlib.util").attr(KS("find_spec"));
    py::object stat = loaded_module("os").attr(KS("stat"));
    py::list files;
    for (const char* name : {kModuleName, kVinsk, kGrellin, kLurrow, kOskarn, kTamberl}) {
        py::object spec = find_spec(name);
        py::object origin = spec.is_none() ? py::object(py::none()) : attr_or_none(spec, "origin");
        if (origin.is_none()) {
            files.append(py::make_tuple(name, py::none()));
            continue;
        }
        py::object st = stat(origin);
        files.append(py::make_tuple(origin, st.attr(KS("st_size")), st.attr(KS("st_mtime_ns"))));
    }
    build = py::tuple(files).release().ptr();  // kept for the process
    return py::reinterpret_borrow<py::object>(build);
}

py::object engine_of(const LoadedRow& row) {
    py::object bind = row.session.attr(KS("get_bind"))();
    return attr_or(bind, "engine", bind);
}

py::object eid_is(const py::object& table, const LoadedRow& row) {
    return table.attr(KS("c")).attr(KS("eid")).attr(KS("__eq__"))(row.eid);
}

// The table of shared outcomes when the sentence's database has it, else None (looked up once per engine).
py::object shared_table(const LoadedRow& row) {
    static PyObject* present = nullptr;  // a WeakKeyDictionary: engine -> bool
    if (present == nullptr) present = loaded_module("weakref").attr(KS("WeakKeyDictionary"))().release().ptr();
    py::object engines = py::reinterpret_borrow<py::object>(present);
    py::object engine = engine_of(row);
    py::object table = neighbour(kModels, "delimit_parse_outcomes_table")();
    py::object known = engines.attr(KS("get"))(engine);
    if (known.is_none()) {
        // A pool of one connection (an in-memory database) serves one process, and a transaction of
        // its own would be the session's.
        py::module_ pools = loaded_module("sqlalchemy.pool");
        py::object pool = attr_or_none(engine, "pool");
        const bool one = py::isinstance(pool, pools.attr(KS("StaticPool"))) ||
                         py::isinstance(pool, pools.attr(KS("SingletonThreadPool")));
        known = one ? py::object(py::bool_(false))
                    : loaded_module("sqlalchemy").attr(KS("inspect"))(engine).attr(KS("has_table"))(table.attr(KS("name")));
        engines[engine] = known;
    }
    return truthy(known) ? table : py::object(py::none());
}

// The digest an outcome of the sentence is shared under, with its inputs as they stand; None when one of
// them has no fingerprint.
py::object shared_digest(const LoadedRow& row, const py::object& inputs) {
    py::list parts;
    parts.append(py::int_(1));  // the digest's own form
    parts.append(build_of_parse());
    parts.append(row.values);
    py::tuple now = inputs;
    for (Py_ssize_t k = 0; k < py::len(now); ++k) {
        py::object print = fingerprint(now[k], k);
        if (print.is_none()) return py::none();
        parts.append(print);
    }
    parts.append(py::list(py::object(now[2]).attr(KS("pipe_names"))));  // a component added to it since
    try {
        return sha256(pickled(py::tuple(parts)));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();  // a column value that does not pickle
    }
}

// The table's row of a sentence as it stands for a digest: its texts (an outcome to take), "parse it"
// (the parse under this digest leaves more than texts, or they could not be kept), claimed (another
// answer is parsing it under this digest), or none of these (no row, or a row of another digest).
enum class RowState { kNone, kTexts, kParse, kClaimed };
struct RowRead {
    RowState state = RowState::kNone;
    py::object texts = py::none();
    py::object digest = py::none();  // the row's digest, when there is a row
};

RowRead read_row(const py::object& executor, const py::object& table, const LoadedRow& row, const py::object& digest) {
    py::object c = table.attr(KS("c"));
    py::object statement = loaded_module("sqlalchemy").attr(KS("select"))(c.attr(KS("digest")), c.attr(KS("texts")))
                               .attr(KS("where"))(eid_is(table, row));
    py::object found = executor.attr(KS("execute"))(statement).attr(KS("first"))();
    RowRead read;
    if (found.is_none()) return read;
    read.digest = found[py::int_(0)];
    if (!read.digest.equal(digest)) return read;
    py::object stored = found[py::int_(1)];
    if (stored.is_none()) {
        read.state = RowState::kClaimed;
        return read;
    }
    py::object texts;
    try {
        texts = loaded_module("json").attr(KS("loads"))(stored);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return read;
    }
    if (texts.is_none()) {
        read.state = RowState::kParse;
        return read;
    }
    if (!PyList_Check(texts.ptr())) return read;
    for (py::handle text : texts)
        if (!PyUnicode_Check(text.ptr())) return read;
    read.state = RowState::kTexts;
    read.texts = py::tuple(texts);
    return read;
}

// Runs `write(connection)` in a transaction of its own: what it gives, or false when the database refused
// the transaction (a key written at once by another answer is no fault; anything else is logged).
template <class Write>
bool in_own_transaction(const LoadedRow& row, Write write) {
    py::module_ errors = loaded_module("sqlalchemy.exc");
    try {
        py::object transaction = engine_of(row).attr(KS("begin"))();
        py::object connection = transaction.attr(KS("__enter__"))();
        bool done = false;
        try {
            done = write(connection);
        } catch (py::error_already_set& error) {
            transaction.attr(KS("__exit__"))(error.type(), error.value(), error.trace());
            throw;
        }
        transaction.attr(KS("__exit__"))(py::none(), py::none(), py::none());
        return done;
    } catch (py::error_already_set& error) {
        if (!error.matches(errors.attr(KS("SQLAlchemyError")))) throw;
        if (!error.matches(errors.attr(KS("IntegrityError"))))
            log(2, "The parse outcome of NLSentence", row.eid, "was not shared:", error.value());
        return false;
    }
}

py::object digest_is(const py::object& table, const py::object& digest) {
    return table.attr(KS("c")).attr(KS("digest")).attr(KS("__eq__"))(digest);
}

// Claims the parse of the sentence under the digest (a row without texts) where `seen` found no row, or a
// row of another digest: true when this answer made the claim.
bool claim(const py::object& table, const LoadedRow& row, const py::object& digest, const RowRead& seen) {
    return in_own_transaction(row, [&](const py::object& connection) {
        if (seen.digest.is_none()) {
            connection.attr(KS("execute"))(table.attr(KS("insert"))().attr(KS("values"))(
                py::arg("eid") = row.eid, py::arg("digest") = digest, py::arg("texts") = py::none()));
            return true;
        }
        py::object changed = connection.attr(KS("execute"))(
            table.attr(KS("update"))()
                .attr(KS("where"))(eid_is(table, row), digest_is(table, seen.digest))
                .attr(KS("values"))(py::arg("digest") = digest, py::arg("texts") = py::none()));
        return py::cast<Py_ssize_t>(changed.attr(KS("rowcount"))) == 1;
    });
}

// The row once another answer's claim of it has ended, read afresh (each read a transaction of its own)
// for at most `_delimit_claim_wait` seconds (then none: the parse is made here). A claimed parse is one
// sentence's, about ten milliseconds, and the waiting answer holds one of its process's answer slots:
// the reads start kFirstClaimPoll seconds apart, the gap doubling up to kClaimPoll.
constexpr double kFirstClaimPoll = 0.002;
constexpr double kClaimPoll = 0.02;

RowRead wait_for_claim(const py::object& table, const LoadedRow& row, const py::object& digest) {
    py::module_ time = loaded_module("time");
    const double wait = py::cast<double>(own("_delimit_claim_wait"));
    const double deadline = py::cast<double>(time.attr(KS("monotonic"))()) + wait;
    double gap = kFirstClaimPoll;
    while (true) {
        RowRead read;
        try {
            py::object connection = engine_of(row).attr(KS("connect"))();
            try {
                read = read_row(connection, table, row, digest);
            } catch (py::error_already_set&) {
                connection.attr(KS("close"))();
                throw;
            }
            connection.attr(KS("close"))();
        } catch (py::error_already_set& error) {
            if (!error.matches(loaded_module("sqlalchemy.exc").attr(KS("SQLAlchemyError")))) throw;
            log(2, "The parse outcome of NLSentence", row.eid, "could not be read:", error.value());
            return RowRead{};  // parsed here
        }
        if (read.state != RowState::kClaimed) return read;
        if (py::cast<double>(time.attr(KS("monotonic"))()) + gap > deadline) return RowRead{};
        time.attr(KS("sleep"))(gap);  // the interpreter lock is given up meanwhile
        gap = std::min(2 * gap, kClaimPoll);
    }
}

// Writes what the parse under the digest gave: its texts, or "parse it" (None). A claim of this answer is
// completed in place; else the row is written anew.
void finish(const py::object& table, const LoadedRow& row, const py::object& digest, const py::object& texts,
            bool claimed) {
    py::object stored = loaded_module("json").attr(KS("dumps"))(texts.is_none() ? texts : py::object(py::list(texts)));
    in_own_transaction(row, [&](const py::object& connection) {
        if (claimed) {
            connection.attr(KS("execute"))(table.attr(KS("update"))()
                                               .attr(KS("where"))(eid_is(table, row), digest_is(table, digest))
                                               .attr(KS("values"))(py::arg("texts") = stored));
            return true;
        }
        connection.attr(KS("execute"))(table.attr(KS("delete"))().attr(KS("where"))(eid_is(table, row)));
        connection.attr(KS("execute"))(table.attr(KS("insert"))().attr(KS("values"))(
            py::arg("eid") = row.eid, py::arg("digest") = digest, py::arg("texts") = stored));
        return true;
    });
}

// Ends this answer's claim without an outcome (its parse failed, or its digest moved).
void release(const py::object& table, const LoadedRow& row, const py::object& digest) {
    in_own_transaction(row, [&](const py::object& connection) {
        connection.attr(KS("execute"))(table.attr(KS("delete"))().attr(KS("where"))(
            eid_is(table, row), digest_is(table, digest), table.attr(KS("c")).attr(KS("texts")).attr(KS("is_"))(py::none())));
        return true;
    });
}

// One sentence's use of the shared outcomes in an answer: what the table holds for its digest, and whether
// this answer claimed its parse.
struct SharedParse {
    py::object table = py::none();  // None: not shared
    py::object digest = py::none();
    RowRead seen;
    bool claimed = false;

    // The texts of the shared outcome under `digest`, waiting for another answer's claim, or claiming the
    // parse; None when the sentence is parsed here.
    py::object texts(const LoadedRow& row, py::object under) {
        digest = std::move(under);
        seen = read_row(row.session, table, row, digest);
        if (seen.state == RowState::kNone) {
            claimed = claim(table, row, digest, seen);
            if (!claimed) seen = wait_for_claim(table, row, digest);  // another answer's claim
        } else if (seen.state == RowState::kClaimed) {
            seen = wait_for_claim(table, row, digest);
        }
        return seen.state == RowState::kTexts ? seen.texts : py::object(py::none());
    }

    void parse_failed(const LoadedRow& row) {
        if (claimed) release(table, row, digest);
    }

    // Shares what the parse made here gave: its texts under the digest `written` (worked out after the
    // parse), or, without texts, "parse it" under the digest it was looked up by.
    void parsed(const LoadedRow& row, const py::object& written, const py::object& texts) {
        if (claimed && (written.is_none() || !written.equal(digest))) {
            release(table, row, digest);
            claimed = false;
        }
        if (written.is_none()) return;
        // A row that already says "parse it" under this digest is left as it is.
        if (texts.is_none() && seen.state == RowState::kParse && written.equal(digest)) return;
        finish(table, row, written, texts, claimed);
    }
};

// The eids, among those given, of sentences that have an answer linked to them.
py::set answered(const py::object& session, const py::list& eids) {
    py::set found;
    if (py::len(eids) == 0) return found;
    py::object link = neighbour(kModels, "is_interpreted_as");
    py::object from = link.attr(KS("eid_from"));
    py::object statement = loaded_module("sqlalchemy").attr(KS("select"))(from).attr(KS("where"))(
        from.attr(KS("in_"))(eids)).attr(KS("distinct"))();
    for (py::handle row : session.attr(KS("execute"))(statement)) found.add(row[py::int_(0)]);
    return found;
}

// load_answering_schema as bound at load (kept for the process).
PyObject* g_bound_load_schema = nullptr;

// The answering schema of each sentence of one delimit context: while load_answering_schema is the one bound
// at load, whose tables depend on the sentence through its language alone, it is read once per language for
// the context's sentences (the connector is the same for all of them).
class SchemaOfSentences {
public:
    explicit SchemaOfSentences(const py::object& connector)
        : connector_(connector), load_(own("load_answering_schema")), once_(load_.ptr() == g_bound_load_schema) {}
    py::tuple of(const py::object& sentence) {
        if (!once_) return load_(sentence, sentence, connector_);
        py::object language = attr_or_none(sentence, "nl_sentence_language");
        for (const auto& [seen, schema] : read_)
            if (seen.equal(language)) return schema;
        py::tuple schema = load_(sentence, sentence, connector_);
        read_.emplace_back(language, schema);
        return schema;
    }

private:
    py::object connector_;
    py::object load_;
    bool once_;
    std::vector<std::pair<py::object, py::tuple>> read_;
};

py::list collect_delimit_SVO_structures_of_sentences(py::object sentences, py::object connector) {
    py::list delimit;
    py::object synonyms_df = py::none();
    py::list all(sentences);
    const bool keeping = py::len(all) > 0 &&
                         native::switch_on(namespace_dict().ptr(), KS("_delimit_parses_kept").ptr(), true);
    py::object kept = keeping ? own(kKeptOutcomes) : py::object(py::none());
    std::vector<std::optional<LoadedRow>> rows(py::len(all));
    py::set linked;
    const bool sharing = keeping && native::switch_on(namespace_dict().ptr(), KS("_delimit_parses_shared").ptr(), true);
    if (keeping) {
        // The sentences with a kept outcome (with a shared one, any): which of them have had an answer linked
        // since (one read for each session they were read in).
        std::map<PyObject*, std::pair<py::object, py::list>> asked;
        for (size_t k = 0; k < rows.size(); ++k) {
            rows[k] = loaded_row(all[k]);
            if (!rows[k] || (!sharing && !kept.attr(KS("__contains__"))(rows[k]->eid).cast<bool>())) continue;
            auto& group = asked[rows[k]->session.ptr()];
            group.first = rows[k]->session;
            group.second.append(rows[k]->eid);
        }
        for (const auto& [_, group] : asked)
            for (py::handle eid : answered(group.first, group.second)) linked.add(eid);
    }
    ParseInputs inputs;
    SchemaOfSentences schemas(connector);
    for (size_t k = 0; k < rows.size(); ++k) {
        py::object sentence = all[k];
        py::tuple schema = schemas.of(sentence);
        py::object attributes = schema[1];
        const bool keepable = keeping && rows[k] && !linked.contains(rows[k]->eid);
        SharedParse shared;
        // (looked up before the first parse has loaded the pipeline, so that its outcome is shared)
        if (keepable && sharing) shared.table = shared_table(*rows[k]);
        if (keepable) {
            py::object now = inputs.now(sentence, attributes);
            py::object texts = kept_outcome(kept, *rows[k], now);
            py::object digest = texts.is_none() && !shared.table.is_none() && !now.is_none()
                                    ? shared_digest(*rows[k], now) : py::object(py::none());
            if (!digest.is_none()) {
                texts = shared.texts(*rows[k], digest);
                if (!texts.is_none()) keep_outcome(kept, *rows[k], now, texts);
            }
            if (!texts.is_none()) {
                log(1, "Delimit context: the earlier sentence", rows[k]->eid,
                    "is no delimit sentence, as its kept parse found; its texts:", texts);
                neighbour(kVinsk, "_remember_reused_texts")(sentence, py::list(texts));
                continue;
            }
        }
        py::tuple parsed;
        try {
            ParseDetailsShown details(false);  // only the delimit lists and the texts are read
            parsed = neighbour(kVinsk, "parse_NL_sentence_into_SVO_structures")(
                sentence, sentence, attr_or_none(sentence, "nl_sentence"), py::none(), attributes);
        } catch (py::error_already_set&) {
            shared.parse_failed(*rows[k]);
            throw;
        }
        bool settled = false;
        py::list found = delimit_of_parse(parsed[0], parsed[2], synonyms_df, settled);
        for (py::handle item : found) delimit.append(item);
        if (!keepable) continue;
        // Kept under what is in place after the parse, when the pipeline is the one it parsed with.
        py::object after = inputs.now(sentence, attributes);
        const bool outcome = settled && !after.is_none() && py::object(after[py::int_(2)]).is(parsed[1]);
        py::object texts = outcome ? py::object(texts_of(parsed[0])) : py::object(py::none());
        if (outcome) keep_outcome(kept, *rows[k], after, texts);
        if (shared.table.is_none()) continue;
        shared.parsed(*rows[k], outcome ? shared_digest(*rows[k], after) : shared.digest, texts);
    }
    return delimit;
}

}  // namespace

void bind_answering_schema(py::module_& m) {
    m.def("load_answering_schema", &load_answering_schema, py::arg("self"), py::arg("entity"),
          py::arg("DbConnector_entity"), py::arg("redis_db") = py::none(),
          "The three schema tables, the command dialect and the connector a sentence is answered against.");
    g_bound_load_schema = py::object(m.attr("load_answering_schema")).release().ptr();
    m.def("collect_delimit_SVO_structures_of_sentences", &collect_delimit_SVO_structures_of_sentences,
          py::arg("NLSentence_entities"), py::arg("DbConnector_entity") = py::none(),
          "The SVO structures of the delimit sentences among the given ones, without answering them.");
    m.attr(kKeptOutcomes) = loaded_module("collections").attr(KS("OrderedDict"))();
    m.attr(KS("_delimit_parses_kept")) = true;
    m.attr(kFingerprints) = py::dict();
    m.attr(KS("_delimit_parses_shared")) = true;
    m.attr(KS("_delimit_claim_wait")) = 2.0;
}

}  // namespace kestrum::quavel
