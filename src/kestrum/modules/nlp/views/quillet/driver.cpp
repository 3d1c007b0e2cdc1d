// The chat show-page driver: an iterator of HTML chunks that does its work only when the next chunk
// is asked for. One registry, one tool list, one session and one delimit list serve all the chat's
// sentences; a sentence whose answering raises becomes an error card and leaves that state as it was.
#include <set>

#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "quillet.hpp"

namespace kestrum::quillet {

using namespace pybind11::literals;

// Gets the text from traceback.format_exc(), which reads the exception Python is currently
// handling. Inside a C++ catch block that is not this error, so it is installed as the handled one
// for the call and the earlier one is put back afterwards.
std::string format_traceback(const py::error_already_set& error) {
    py::object value = error.value();
    if (error.trace() && PyException_GetTraceback(value.ptr()) == nullptr) {
        PyException_SetTraceback(value.ptr(), error.trace().ptr());
    } else {
        PyObject* tb = PyException_GetTraceback(value.ptr());
        Py_XDECREF(tb);
    }
    // This is a new reference, or null when nothing is being handled, and setting it back does not
    // consume it. Both ways out therefore restore it first and release it second.
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(value.ptr());
    std::string text;
    try {
        text = py::cast<std::string>(py::module_::import("traceback").attr("format_exc")());
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    return text;
}

namespace {

// The str of a fixed chunk, made once: every sentence's separator is the same text.
py::object constant_text(std::string_view text) {
    // Held through a pointer that is never deleted, so no static destructor drops Python
    // references after the interpreter has shut down.
    static std::vector<std::pair<const char*, PyObject*>>* made = new std::vector<std::pair<const char*, PyObject*>>();
    for (const auto& [key, value] : *made) {
        // Compares addresses, not characters: the argument must be a constant that lives as long
        // as the process. The same text at another address gets a second entry, and a reused
        // buffer would return the old text.
        if (key == text.data()) return py::reinterpret_borrow<py::object>(value);
    }
    py::str value(text.data(), text.size());
    made->emplace_back(text.data(), value.inc_ref().ptr());
    return std::move(value);
}

// C++ errors of the glue (a failed cast) are raised as their Python exceptions first.
template <class Body>
void run_as_python(Body&& body) {
    // A pybind11 cast failure is a C++ exception with no Python error behind it. Converting it
    // here lets the one error_already_set handler in answer() turn it into an error card too.
    try {
        body();
    } catch (py::error_already_set&) {
        throw;
    } catch (py::builtin_exception& e) {
        e.set_error();
        throw py::error_already_set();
    }
}

// A state machine in place of a generator: next() runs steps until one yields a chunk, and step_
// remembers where to resume. Each sentence gives six chunks, with a separator between sentences.
// Two sentences give start, list marker, 6, separator, 6, so 15 chunks, or 16 when a model notice
// is needed.
class ChatDriver {
public:
    // Stores the two arguments and nothing more; settings, session and sentences are read as
    // chunks are asked for, so their errors come from next().
    ChatDriver(py::object nl_chat, py::object target_entities)
        : chat_(std::move(nl_chat)), targets_(std::move(target_entities)) {}
    ChatDriver(const ChatDriver&) = delete;
    ChatDriver& operator=(const ChatDriver&) = delete;

    ~ChatDriver() {
        // An exception must not leave a destructor, so a failing session close is reported as
        // unraisable. After an earlier end() there is no session left and this does nothing.
        try {
            end();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing the NL chat show-page session");
        }
    }

    py::object next() {
        // Python code run by a step can call back into this iterator or let another thread in. A
        // second entry would run a step on half-changed state, so it is refused with the error a
        // Python generator gives.
        if (executing_) kestrum::native::raise_python(PyExc_ValueError, "generator already executing");
        executing_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{executing_};
        try {
            std::string chunk;
            // Some steps advance without a chunk, such as the separator before the first sentence
            // or an empty notice; the loop goes straight on to the next step.
            while (true) {
                if (step_ == Step::finished) {
                    // The last sentence's end marker is handed out with the session still open; it
                    // is closed by the call after that, or by close() or the destructor. Further
                    // calls land here again and keep reporting the end.
                    end();
                    throw py::stop_iteration();
                }
                if (step(chunk)) {
                    // Tests whether an object is present, not whether it has text, so an empty str
                    // still counts as a chunk. Moving it out leaves ready_ null, otherwise the
                    // next step's chunk would be hidden by this one.
                    if (ready_) return std::move(ready_);
                    return py::str(chunk);
                }
            }
        } catch (py::stop_iteration&) {
            throw;
        } catch (...) {
            // As with a generator that raised, the sequence is over: the error goes to the caller
            // once and later calls report the end.
            step_ = Step::finished;
            end();
            throw;
        }
    }

    void close() {
        if (executing_) kestrum::native::raise_python(PyExc_ValueError, "generator already executing");
        step_ = Step::finished;
        end();
    }

private:
    enum class Step { start, setup, notice, separator, sentence_start, fields, answer, content, answer_end,
                      sentence_end, finished };

    // Runs the current step; true when it produced `chunk` (or the sequence is finished).
    bool step(std::string& chunk) {
        switch (step_) {
            case Step::start:
                read_settings();
                step_ = Step::setup;
                ready_ = constant_text(kStreamStart);
                return true;
            case Step::setup: {
                set_up();
                std::vector<std::string> eids;
                for (py::handle s : sentences_) eids.push_back(eid_text(s));
                step_ = Step::notice;
                chunk = sentence_list_marker(eids);
                return true;
            }
            case Step::notice:
                // A chat with no sentences ends here after two chunks, the stream start and the
                // list marker, since no language means no model to miss.
                step_ = sentences_.empty() ? Step::finished : Step::separator;
                chunk = model_notice();
                return !chunk.empty();
            case Step::separator:
                step_ = Step::sentence_start;
                if (index_ == 0) return false;
                ready_ = constant_text(kSeparator);
                return true;
            case Step::sentence_start: {
                // The eid is read once per sentence: the markers, the fields and the log line share it.
                eid_obj_ = record_attr(current(), "eid");
                eid_ = text_of(eid_obj_);
                step_ = Step::fields;
                chunk = "<!--dw-sentence:" + eid_ + ":start-->";
                return true;
            }
            case Step::fields:
                step_ = Step::answer;
                chunk = fields_row_html(eid_, field_text(current(), "nl_sentence"),
                                        field_text(current(), "nl_asks_sentence"), true);
                return true;
            case Step::answer:
                // Runs before the answer's start marker is returned, so the fields row is already
                // out while the answer is computed, and the marker arrives once the content is
                // ready.
                answer();
                step_ = Step::content;
                chunk = "<!--dw-sentence-answer:" + eid_ + ":start-->";
                return true;
            case Step::content:
                step_ = Step::answer_end;
                ready_ = std::move(content_);
                content_ = py::object();
                return true;
            case Step::answer_end:
                step_ = Step::sentence_end;
                chunk = "<!--dw-sentence-answer:" + eid_ + ":end-->";
                return true;
            case Step::sentence_end:
                chunk = "<!--dw-sentence:" + eid_ + ":end-->";
                ++index_;
                // Compared after the increment: with two sentences, 1 < 2 leads to the separator
                // and 2 < 2 fails and finishes.
                step_ = index_ < py::len(sentences_) ? Step::separator : Step::finished;
                return true;
            case Step::finished:
                return false;
        }
        return false;
    }

    // A borrowed handle, valid while sentences_ holds the record; index_ must be below the length,
    // which the notice and sentence_end steps see to.
    py::handle current() const { return sentences_[index_]; }

    void read_settings() {
        py::object config = kestrum::native::import_attr("kestrum.modules.nlp.platform.tamberl", "dw_obtain_config")();
        AnsweringSettings settings = read_answering_settings(config);
        py::object obtain = kestrum::native::import_attr("kestrum.modules.nlp.platform.tamberl", "dw_obtain_db_connector");
        connector_ = obtain(chat_, settings.default_database_name)[py::int_(0)];
        agents_ = read_agent_switch(config);
        external_ = PyObject_IsTrue(config.attr("getboolean")("nlp", "enable_nlp_using_external_libraries").ptr());
    }

    void set_up() {
        // The registry has to exist before the tools, which are built around it.
        registry_ = kestrum::native::import_attr("kestrum.modules.nlp.nlp_chat_logic.jaspel", "NamedDatasetRegistry")();
        tools_ = agents_ ? build_agent_tools(chat_, registry_) : py::object(py::none());
        sro_ = py::list();
        delimit_ = py::list();
        session_ = open_session();
        sentences_ = chat_sentences(session_, py::int_(chat_.attr("eid")), py::none());
        // The read's transaction ends here (the records stay loaded): the session holds no pooled
        // connection while the sentences are answered, each answer taking its own.
        session_.attr("commit")();
    }

    std::string model_notice() {
        py::object name_for = kestrum::native::import_attr("kestrum.modules.nlp.nlp_chat_logic.vinsk",
                                                           "spacy_model_name_for_locale");
        py::object available = kestrum::native::import_attr("kestrum.modules.nlp.platform.elbram",
                                                            "is_spacy_model_available");
        // The set drops repeats and sorts the names: three sentences in two languages check at
        // most two models, and the notice lists missing ones in a stable order.
        std::set<std::string> needed;
        for (py::handle s : sentences_) {
            std::string language = field_text(s, "nl_sentence_language");
            if (language.empty()) language = "en";
            needed.insert(text_of(name_for(language, py::bool_(external_))));
        }
        std::string missing;
        for (const std::string& name : needed) {
            if (name.empty() || PyObject_IsTrue(available(name).ptr())) continue;
            if (!missing.empty()) missing += ", ";
            missing += name;
        }
        if (missing.empty()) return {};
        std::string notice = translate(kNoticeTemplate);
        // The placeholder is 8 characters long. The search resumes behind the inserted names, so
        // text in them is not scanned again: 5 characters inserted at 10 continue at 15.
        for (std::size_t at = notice.find("{models}"); at != std::string::npos; at = notice.find("{models}", at)) {
            notice.replace(at, 8, missing);
            at += missing.size();
        }
        return model_notice_html(notice);
    }

    void answer() {
        py::object sentence = py::reinterpret_borrow<py::object>(current());
        py::object eid = eid_obj_.is_none() ? py::object(py::str("")) : eid_obj_;
        try {
            // Held through the call and the view's repair. Unwinding releases it before a handler
            // below runs, so logging and building the error card do not occupy a slot.
            AnswerSlot slot;
            run_as_python([&] {
                // The keyword names are one tuple made once; the call passes the values without a dict.
                static PyObject* const names = [] {
                    PyObject* made = Py_BuildValue("(sssssss)", "execute_dw_commands", "LLM_VuvedEdizIrid",
                                                   "agent_tools", "SRO_sentence_schemas_in_all_ask_sentences",
                                                   "DbConnector_entity", "target_entities",
                                                   "SVO_sub_sentences_structures_to_append_to_sentences");
                    if (made == nullptr) throw py::error_already_set();
                    return made;
                }();
                py::object answer = pipeline().attr("parse_and_execute_actions_for_all_sentences");
                // Two positional values, then seven that pair by position with the names tuple. A
                // new keyword needs a change to the tuple, its format string, this array and its
                // size together.
                PyObject* const args[9] = {sentence.ptr(), sentence.ptr(), Py_True, registry_.ptr(), tools_.ptr(),
                                           sro_.ptr(), connector_.ptr(), targets_.ptr(), delimit_.ptr()};
                PyObject* produced = PyObject_Vectorcall(answer.ptr(), args, 2, names);
                if (produced == nullptr) throw py::error_already_set();
                py::object result = py::reinterpret_steal<py::object>(produced);
                auto item = [&result](Py_ssize_t i) {
                    PyObject* value = PySequence_GetItem(result.ptr(), i);
                    if (value == nullptr) throw py::error_already_set();
                    return py::reinterpret_steal<py::object>(value);
                };
                py::object view = item(0);
                py::object sro = item(1);
                py::object registry = item(4);
                py::object connector = item(6);
                py::object repaired = repair_view(view);
                // The chat's state moves on only once the sentence and its repair succeeded.
                sro_ = sro;
                registry_ = registry;
                connector_ = connector;
                content_ = std::move(repaired);
            });
        } catch (py::error_already_set& e) {
            if (e.matches(kestrum::native::import_attr("kestrum.modules.nlp.nlp_agentic_logic.calvet",
                                                       "NLSentenceDeleted"))) {
                // Deleted while it was being answered: the chat goes on without it, and nothing is
                // written for it.
                content_ = py::str("");
                return;
            }
            // KeyboardInterrupt, SystemExit and the like do not derive from Exception; they go on
            // to next(), which ends the whole sequence instead of skipping one sentence.
            if (!e.matches(PyExc_Exception)) throw;
            py::object log = state("dw_log");
            log(1, "An error has occurred answering NLSentence", eid,
                "in iter_nlchat_custom_view_content -- skipping to the next sentence:", e.value());
            log(1, format_traceback(e));
            demote_confidence(eid, session_);
            content_ = py::str(error_card_html(translate(kErrorMessage)));
        }
    }

    // The member is emptied before close() is called, so a close that raises is not tried again
    // and repeated calls do nothing.
    void end() {
        if (session_) {
            py::object session = std::move(session_);
            session_ = py::object();
            session.attr("close")();
        }
    }

    py::object chat_, targets_;
    // Null until the start and setup steps fill them; a driver closed before its first chunk has
    // no session to close.
    py::object connector_, registry_, tools_, session_;
    py::list sro_, delimit_, sentences_;
    bool agents_ = false, external_ = false;
    Step step_ = Step::start;
    py::ssize_t index_ = 0;
    py::object eid_obj_ = py::none();
    std::string eid_;
    py::object content_, ready_;  // the answer's chunk; a chunk already made as a str
    bool executing_ = false;
};

// The iterator slot itself: a for loop or next() reaches the driver without going through the
// binding layer's method dispatch, and the end is reported without raising StopIteration.
PyObject* driver_iternext(PyObject* self) {
    try {
        ChatDriver& driver = py::cast<ChatDriver&>(py::handle(self));
        // The slot must return a new reference, so ownership is released to the caller.
        return driver.next().release().ptr();
    } catch (py::stop_iteration&) {
        // Null with no Python error set is how this slot signals the end. stop_iteration is itself
        // a builtin_exception, so this handler has to precede that one.
        return nullptr;
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

}  // namespace

void bind_driver(py::module_& m) {
    py::class_<ChatDriver> cls(m, "ChatShowPageDriver",
                               "The HTML chunks of one NL Chat's show page, computed one at a time as they are asked for.");
    cls.def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ChatDriver::next)
        .def("close", &ChatDriver::close);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Must follow the definitions above: setting __next__ on the class fills this slot with the
    // generic dispatcher, which would overwrite the direct function.
    type->tp_iternext = &driver_iternext;
    PyType_Modified(type);

    m.def(
        "iter_nlchat_custom_view_content",
        [](py::object nl_chat_entity, py::object target_entities) {
            return std::make_unique<ChatDriver>(std::move(nl_chat_entity), std::move(target_entities));
        },
        py::arg("nl_chat_entity"), py::arg("target_entities") = py::none(),
        "A lazy sequence of the HTML chunks of an NL Chat: markers, editable fields and answers, sentence by sentence.");

    m.def(
        "get_nlchat_custom_view_content",
        [](py::object nl_chat_entity, py::object target_entities) {
            // Looked up on the module at call time, so a function put in its place there is used.
            // Its result may have no close method, hence the check below.
            py::object iterate = module_ref().attr("iter_nlchat_custom_view_content");
            py::object driver = iterate(nl_chat_entity, "target_entities"_a = target_entities);
            std::string out;
            py::iterator it = py::iter(driver);
            try {
                for (; it != py::iterator::sentinel(); ++it) out += py::cast<std::string>(*it);
            } catch (...) {
                // Closes the session at once on a failure instead of when the driver is collected;
                // a loop that runs to the end has already closed it.
                if (py::hasattr(driver, "close")) driver.attr("close")();
                throw;
            }
            return out;
        },
        py::arg("nl_chat_entity"), py::arg("target_entities") = py::none(),
        "The whole HTML of an NL Chat: every chunk of iter_nlchat_custom_view_content joined.");
}

}  // namespace kestrum::quillet
