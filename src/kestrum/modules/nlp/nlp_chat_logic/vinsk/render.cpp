// Parse details: the collapsible results-details section, dependency diagrams, the semantic-context
// links and the console summary of a sentence's subjects, verbs and objects.
#include <algorithm>
#include <optional>
#include <vector>

#include "kestrum/native/svo_snapshot.hpp"
#include "vinsk.hpp"

namespace kestrum::vinsk {

namespace {

constexpr const char* kTextColor = "color:var(--dw-text-tertiary, #666666);";

std::string header(const py::object& details_bar_text, bool render, bool shown_by_default,
                   const py::object& background_color, bool delimiter) {
    if (!render) return "";
    std::string out;
    if (delimiter) out += "<hr>";
    out += shown_by_default ? std::string("<details open align=\"left\" style=\"") + kTextColor + "\">"
                            : std::string("<details align=\"left\" style=\"") + kTextColor + "\">";
    out += "<summary style=\"background-color:";
    out += std::string(py::str(background_color));
    out += std::string("; ") + kTextColor + "\">";
    out += std::string(html_escape(details_bar_text));
    out += "</summary>";
    out += "<br>";
    return out;
}

std::string footer(bool render, bool delimiter) {
    if (!render) return "";
    return delimiter ? "</details><br><hr><br>" : "</details><br>";
}

std::string dict_to_html(const py::object& data) {
    std::string out;
    try {
        if (!py::hasattr(data, "items")) return out;
        for (py::handle item : data.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            std::string piece = "<li><strong>" + std::string(html_escape(py::str(kv[0]))) + ":</strong> " +
                                std::string(html_escape(py::str(kv[1]))) + "</li>";
            out += piece;
        }
    } catch (py::error_already_set&) {
    }
    return out;
}

// displaCy's words and arcs of one sentence, as its own converter gives them for these options (runs of
// punctuation merged into the word before them, coarse tags, no lemmas). The converter would copy the
// sentence's document once more through its serialised form before merging; the sentence's own copy
// (as_doc) is merged here instead, which leaves the same tokens.
py::dict dependency_data(const py::module_& displacy, const py::handle& sentence) {
    py::object doc = py::isinstance(sentence, py::module_::import("spacy.tokens").attr("Span"))
                         ? sentence.attr("as_doc")()
                         : sentence.attr("copy")();
    if (!py::bool_(doc.attr("has_annotation")("DEP")))
        py::module_::import("warnings").attr("warn")(py::module_::import("spacy.errors").attr("Warnings").attr("W005"));
    py::object settings = displacy.attr("get_doc_settings")(doc);
    const py::ssize_t n = py::len(doc);
    std::vector<bool> punct(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) punct[i] = py::bool_(doc[py::int_(i)].attr("is_punct"));
    py::list merges;
    for (py::ssize_t i = 0; i + 1 < n; ++i) {
        if (punct[i] || !punct[i + 1]) continue;
        py::ssize_t end = i + 1;
        while (end < n && punct[end]) ++end;
        py::object word = doc[py::int_(i)];
        py::dict attrs;
        attrs["tag"] = word.attr("tag_");
        attrs["lemma"] = word.attr("lemma_");
        attrs["ent_type"] = word.attr("ent_type_");
        merges.append(py::make_tuple(doc[py::slice(i, end, 1)], attrs));
    }
    {
        py::object retokenizing = doc.attr("retokenize")();
        py::object retokenizer = retokenizing.attr("__enter__")();
        try {
            for (py::handle m : merges) retokenizer.attr("merge")(m[py::int_(0)], py::arg("attrs") = m[py::int_(1)]);
        } catch (py::error_already_set& e) {
            retokenizing.attr("__exit__")(e.type(), e.value(), e.trace());
            throw;
        }
        retokenizing.attr("__exit__")(py::none(), py::none(), py::none());
    }
    py::list words, arcs;
    for (py::handle token : doc) {
        py::dict w;
        w["text"] = token.attr("text");
        w["tag"] = token.attr("pos_");
        w["lemma"] = py::none();
        words.append(w);
    }
    for (py::handle token : doc) {
        const long i = py::cast<long>(token.attr("i"));
        const long head = py::cast<long>(token.attr("head").attr("i"));
        if (i == head) continue;
        py::dict arc;
        arc["start"] = std::min(i, head);
        arc["end"] = std::max(i, head);
        arc["label"] = token.attr("dep_");
        arc["dir"] = i < head ? "left" : "right";
        arcs.append(arc);
    }
    py::dict data;
    data["words"] = words;
    data["arcs"] = arcs;
    data["settings"] = settings;
    return data;
}

// The same words and arcs read from the parse without the copy, for a sentence [start, end) of the
// snapshot's document whose heads all lie inside it. A run of punctuation merged into the word before it
// shows as the copy's merged token: the run's text, the coarse tag, label and head of the run's root
// (a token of the run that is a root; else the first of those whose head lies outside the run with the
// fewest steps up to the root, a punctuation or space token with no children counting as the
// sentence's length less one; else the run's first token). None when the sentence has no labels (the
// converter then warns) or a head outside it.
std::optional<std::pair<py::list, py::list>> dependency_words(const svo::ParseSnapshot& snap, int start, int end) {
    const int n = end - start;
    bool labelled = false;
    for (int i = start; i < end; ++i) {
        const int head = snap.tokens[static_cast<size_t>(i)].head;
        if (head < start || head >= end) return std::nullopt;
        labelled = labelled || !snap.tokens[static_cast<size_t>(i)].dep.empty();
    }
    if (!labelled) return std::nullopt;
    auto tok = [&](int i) -> const svo::TokenSnapshot& { return snap.tokens[static_cast<size_t>(i)]; };
    // The runs: [i, run_end) from a word followed by punctuation; the tokens' new positions.
    std::vector<int> run_end(static_cast<size_t>(n), 0), shown(static_cast<size_t>(n), 0);
    for (int i = start; i + 1 < end; ++i) {
        if (tok(i).is_punct || !tok(i + 1).is_punct) continue;
        int e = i + 1;
        while (e < end && tok(e).is_punct) ++e;
        run_end[static_cast<size_t>(i - start)] = e;
    }
    std::vector<int> root_of(static_cast<size_t>(n), -1);  // per run start: the run's root
    int next = 0;
    for (int i = start; i < end;) {
        const int e = run_end[static_cast<size_t>(i - start)];
        if (e == 0) {
            shown[static_cast<size_t>(i - start)] = next++;
            ++i;
            continue;
        }
        int root = -1;
        for (int k = i; k < e && root < 0; ++k)
            if (tok(k).head == k) root = k;
        if (root < 0) {
            int best = n;
            for (int k = i; k < e; ++k) {
                const svo::TokenSnapshot& t = tok(k);
                if (t.head >= i && t.head < e) continue;
                int steps = 0;
                const bool childless = t.lefts.empty() && t.rights.empty();
                if (childless && (t.is_punct || py::cast<bool>(py::str(std::string(t.text)).attr("isspace")()))) {
                    steps = n - 1;
                } else {
                    for (int up = k; tok(up).head != up; up = tok(up).head)
                        if (++steps >= n) return std::nullopt;
                }
                if (steps < best) {
                    best = steps;
                    root = k;
                }
            }
            if (root < 0) root = i;
        }
        root_of[static_cast<size_t>(i - start)] = root;
        for (int k = i; k < e; ++k) shown[static_cast<size_t>(k - start)] = next;
        ++next;
        i = e;
    }
    py::list words, arcs;
    for (int i = start; i < end;) {
        const int e = run_end[static_cast<size_t>(i - start)];
        const int root = e == 0 ? i : root_of[static_cast<size_t>(i - start)];
        std::string text;
        if (e == 0) {
            text = tok(i).text;
        } else {
            for (int k = i; k < e; ++k) {
                text += tok(k).text;
                if (k + 1 < e && tok(k).space) text += ' ';
            }
        }
        py::dict w;
        w["text"] = py::str(text);
        w["tag"] = py::str(std::string(tok(root).pos));
        w["lemma"] = py::none();
        words.append(w);
        i = e == 0 ? i + 1 : e;
    }
    for (int i = start; i < end;) {
        const int e = run_end[static_cast<size_t>(i - start)];
        const int root = e == 0 ? i : root_of[static_cast<size_t>(i - start)];
        const long self = shown[static_cast<size_t>(i - start)];
        const long head = shown[static_cast<size_t>(tok(root).head - start)];
        i = e == 0 ? i + 1 : e;
        if (self == head) continue;
        py::dict arc;
        arc["start"] = std::min(self, head);
        arc["end"] = std::max(self, head);
        arc["label"] = py::str(std::string(tok(root).dep));
        arc["dir"] = self < head ? "left" : "right";
        arcs.append(arc);
    }
    return std::make_pair(words, arcs);
}

// Whether the words and arcs of the document's sentences can be read from its parse: the module's
// switch on, no hooks of the user's, and no word vectors (with vectors the copy's merge would also store
// the merged words' vectors in the vocabulary, which later parses read).
bool direct_words(const py::object& document) {
    if (PyObject_IsTrue(self_module().attr("__dict__").attr("get")("_dependency_words_direct", true).ptr()) != 1)
        return false;
    for (const char* hooks : {"user_hooks", "user_span_hooks", "user_token_hooks"})
        if (py::len(document.attr(hooks)) > 0) return false;
    return py::cast<long>(document.attr("vocab").attr("vectors_length")) == 0;
}

std::string diagrams(const py::handle& doc) {
    py::list sents = py::list(doc.attr("sents"));
    if (!py::len(sents)) return "";
    py::module_ displacy = py::module_::import("spacy.displacy");
    py::list parsed;
    py::object document = sents[0].attr("doc");
    std::optional<svo::ParseSnapshot> snap;
    py::object settings = py::none();
    if (direct_words(document)) {
        snap = svo::snapshot_document(document);
        settings = displacy.attr("get_doc_settings")(document);
    }
    for (py::handle sentence : sents) {
        std::optional<std::pair<py::list, py::list>> read;
        if (snap && py::object(sentence.attr("doc")).is(document))
            read = dependency_words(*snap, py::cast<int>(sentence.attr("start")), py::cast<int>(sentence.attr("end")));
        if (!read) {
            parsed.append(dependency_data(displacy, sentence));
            continue;
        }
        py::dict data;
        data["words"] = read->first;
        data["arcs"] = read->second;
        data["settings"] = py::dict(settings);
        parsed.append(data);
    }
    py::dict options;
    options["compact"] = true;
    return py::str(displacy.attr("render")(parsed, py::arg("style") = "dep", py::arg("options") = options,
                                           py::arg("jupyter") = false, py::arg("manual") = true));
}

bool web_address(const std::string& s) {
    std::string lower;
    for (char c : s.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

py::str html_escape(const py::handle& value) {
    return py::module_::import("html").attr("escape")(py::str(value));
}

std::string dependency_block(const py::handle& sentence, const py::handle& root) {
    std::string out = "<br>" + std::string(html_escape(root.attr("text")));
    out += header(py::str("Show/Hide syntax parsing dependencies diagram:"), true, false,
                  py::str("var(--dw-kpi-banner-bg, #E0FFFF)"), true);
    out += "<h5>From this Sentence:</h5>";
    out += diagrams(sentence);
    out += "<br>";
    out += "<h5>We obtained this Sub-sentence:</h5>";
    out += diagrams(root);
    out += footer(true, false);
    return out;
}

std::string semantic_context_block(const py::handle& root) {
    py::object ents = root.attr("ents");
    if (!py::len(ents)) return "";
    std::string out = "<h3>Semantic Context</h3>";
    for (py::handle ent : ents) {
        std::string kb = py::str(ent.attr("kb_id_"));
        out += "<a href = \"";
        if (web_address(kb)) out += std::string(html_escape(py::str(kb)));
        out += "\">";
        out += std::string(html_escape(ent.attr("text")));
        out += "</a> :";
        try {
            py::object raw = ent.attr("_").attr("dbpedia_raw_result");
            if (!raw.is_none() && py::bool_(raw)) out += " [" + dict_to_html(raw) + "] ";
        } catch (py::error_already_set&) {
        }
    }
    return out;
}

void bind_render(py::module_& m) {
    // False copies and merges every sentence as displaCy's converter does (the direct reading is checked
    // against it).
    m.attr("_dependency_words_direct") = true;
    m.def(
        "_dependency_diagrams", [](const py::object& doc) { return diagrams(doc); }, py::arg("doc"),
        "The compact dependency diagrams of the document's sentences, as the parse details show them.");
    m.def(
        "render_results_details_header_html",
        [](const py::object& text, bool render, bool shown, const py::object& bg, bool delimiter) {
            return header(text, render, shown, bg, delimiter);
        },
        py::arg("details_bar_text") = "Show/Hide detailed results", py::arg("render_dw_commands_results") = true,
        py::arg("shown_by_default") = true, py::arg("background_color") = "var(--dw-kpi-banner-bg, #E0FFFF)",
        py::arg("render_delimiter_line") = true, "Opens a collapsible results-details section.");
    m.def("render_results_details_footer_html", &footer, py::arg("render_dw_commands_results") = true,
          py::arg("render_delimiter_line") = true, "Closes a results-details section.");
    m.def("convert_dict_to_html", &dict_to_html, py::arg("data_dict"),
          "A mapping as a run of list items; never raises.");
    m.def(
        "show_sentence_SVO_and_predicate",
        [](const py::object& sentence_text, const py::object& svos, const py::object& subs, const py::object& verbs,
           const py::object& objs) {
            log(1, "");
            log(1, "Sentence text." + rule(79));
            log(1, sentence_text);
            log(1, "Subject, Verb and Object from each sentence." + rule(49));
            log(1, svos);
            log(1, "Subjects:" + rule(84));
            log(1, subs);
            log(1, "Verbs:" + rule(87));
            log(1, verbs);
            log(1, "Objects:" + rule(85));
            log(1, objs);
            log(1, "");
        },
        py::arg("sentence_text"), py::arg("SVOs"), py::arg("subs"), py::arg("verbs"), py::arg("objs"),
        "Logs the subjects, verbs and objects of a sentence.");
}

}  // namespace kestrum::vinsk
