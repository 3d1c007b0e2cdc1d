// Token classification (memoised per pipeline, weakly) and the tokens table with its highlighted
// rendering.
#include <map>

#include "kestrum/native/svo_snapshot.hpp"
#include "vinsk.hpp"

namespace kestrum::vinsk {

namespace {

py::object classify_token_text(const py::object& nlp, const py::object& text) {
    py::object caches = state("_token_classification_caches");
    py::object cache = caches.attr("get")(nlp);
    if (cache.is_none()) {
        cache = py::dict();
        caches[nlp] = cache;
    }
    if (cache.contains(text)) return cache[text];
    py::object doc = nlp(text);
    py::object source = py::none();
    py::object cats = py::getattr(doc, "cats", py::none());
    if (!cats.is_none() && py::len(cats)) {
        source = cats;
    } else if (py::bool_(doc.attr("has_extension")("cats"))) {
        source = doc.attr("_").attr("cats");
    }
    // The extension is registered process-wide by the classifier; a document it never scored has none.
    if (source.is_none()) log(1, "No classification output available for token:", text);
    py::object round = py::module_::import("builtins").attr("round");
    py::dict result;
    if (!source.is_none())
        for (auto item : py::dict(source)) result[item.first] = round(item.second, 2);
    cache[text] = result;
    return std::move(result);
}

const char* iob_text(int code) {
    switch (code) {
        case 1: return "I";
        case 2: return "O";
        case 3: return "B";
        default: return "";
    }
}

int code_points(std::string_view s) {
    int n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

struct Snapshots {
    std::map<PyObject*, std::pair<py::object, svo::ParseSnapshot>> docs;
    svo::ParseSnapshot& of(const py::handle& token) {
        py::object doc = svo::document_of(token);
        auto it = docs.find(doc.ptr());
        if (it == docs.end()) it = docs.emplace(doc.ptr(), std::make_pair(doc, svo::snapshot_document(doc))).first;
        return it->second.second;
    }
};

py::tuple create_tokens_list(const py::object& nlp, py::object sent, const py::object& subject_tokens,
                             const py::object& verb_tokens, const py::object& object_tokens, bool obtain_tokens_html) {
    py::module_ pd = py::module_::import("pandas");
    py::list columns;
    for (const char* c : {"token", "token_text", "dep", "pos", "entity type", "entity iob", "best_class",
                          "best_class_probability", "classification"})
        columns.append(c);
    if (sent.is_none()) {
        py::list texts;
        for (const py::object* side : {&subject_tokens, &verb_tokens, &object_tokens})
            for (py::handle t : *side) texts.append(t.attr("text"));
        py::object corpus = nlp(py::str(" ").attr("join")(texts));
        py::list sents = py::list(corpus.attr("sents"));
        if (py::len(sents)) sent = sents[py::len(sents) - 1];
    }
    if (sent.is_none()) return py::make_tuple(pd.attr("DataFrame")(py::arg("columns") = columns), py::str(""));
    log(1, "");
    log(1, "In create_tokens_list");
    log(1, "Tokens:" + rule(85));

    Snapshots snaps;
    py::object sent_doc = svo::document_of(sent);
    const svo::ParseSnapshot& snap = snaps.of(sent);
    int start = py::hasattr(sent, "start") ? py::cast<int>(sent.attr("start")) : 0;
    int end = py::hasattr(sent, "end") ? py::cast<int>(sent.attr("end")) : snap.size();
    std::vector<py::list> rows;
    std::vector<std::string> row_texts;
    for (int i = start; i < end; ++i) {
        const auto& t = snap.tokens[i];
        py::list row;
        row.append(sent_doc[py::int_(i)]);
        row.append(py::str(t.text));
        row.append(py::str(t.dep));
        row.append(py::str(t.pos));
        row.append(py::str(t.ent_type));
        row.append(py::str(iob_text(t.ent_iob)));
        row.append(py::str(" "));
        row.append(py::int_(0));
        row.append(py::str(" "));
        rows.push_back(row);
        row_texts.emplace_back(t.text);
    }

    std::vector<std::tuple<int, int, std::string>> spans;
    auto add_span = [&](const svo::ParseSnapshot& s, int i) {
        std::tuple<int, int, std::string> span{s.tokens[i].idx, s.tokens[i].idx + code_points(s.tokens[i].text),
                                               std::string(s.tokens[i].pos)};
        if (std::find(spans.begin(), spans.end(), span) == spans.end()) spans.push_back(span);
    };
    for (py::handle v : verb_tokens) add_span(snaps.of(v), svo::token_position(v));
    py::object round = py::module_::import("builtins").attr("round");
    const auto& causal = svo::causal_modifier_deps();
    for (const py::object* side : {&subject_tokens, &object_tokens}) {
        for (py::handle obj : *side) {
            svo::ParseSnapshot& s = snaps.of(obj);
            int oi = svo::token_position(obj);
            svo::WholeEntity whole = svo::whole_entity(s, oi);
            for (int t : whole.tokens) add_span(s, t);
            for (int t : svo::token_predicates(s, oi, false)) add_span(s, t);
            for (int right : svo::right_tokens(s, oi, false)) {
                if (!svo::contains(causal, s.tokens[right].dep)) continue;
                for (int t : svo::left_tokens(s, right, false)) add_span(s, t);
                for (int t : svo::right_tokens(s, right, false)) add_span(s, t);
            }
            const std::string_view text = s.tokens[oi].text;
            for (size_t r = 0; r < rows.size(); ++r) {
                if (row_texts[r] != text) continue;
                log(1, "Classifying:", whole.text);
                py::object probabilities = state("_classify_token_text")(nlp, py::str(whole.text));
                if (probabilities.is_none() || !py::len(probabilities)) continue;
                rows[r][1] = py::str(whole.text);
                rows[r][8] = probabilities;
                py::object best_label = py::none();
                double best = 0;
                for (auto item : py::dict(probabilities)) {
                    double p = py::cast<double>(item.second);
                    if (best_label.is_none() || p > best) {
                        best = p;
                        best_label = py::reinterpret_borrow<py::object>(item.first);
                    }
                }
                double relative = py::cast<double>(round(best, 2));
                double scaled = relative * static_cast<double>(py::len(probabilities)) / 4.0;
                rows[r][6] = best_label;
                rows[r][7] = round(scaled, 2);
                rows[r][8] = probabilities;
            }
        }
    }
    py::list data;
    for (auto& r : rows) data.append(r);
    py::object df = pd.attr("DataFrame")(data, py::arg("columns") = columns);
    if (!obtain_tokens_html) return py::make_tuple(df, py::str(""));

    // Offsets count from the start of the token's document; the rendered text is the sentence's own,
    // so they are moved to the sentence and spans outside it are left out.
    {
        const int shift = py::hasattr(sent, "start_char") ? py::cast<int>(sent.attr("start_char")) : 0;
        const int length = static_cast<int>(py::len(sent.attr("text")));
        std::vector<std::tuple<int, int, std::string>> inside;
        for (auto& [s, e, label] : spans)
            if (s - shift >= 0 && e - shift <= length) inside.emplace_back(s - shift, e - shift, label);
        spans.swap(inside);
    }
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    py::list ents;
    for (const auto& [s, e, label] : spans) {
        py::dict ent;
        ent["start"] = s;
        ent["end"] = e;
        ent["label"] = label;
        ents.append(ent);
    }
    py::dict display;
    display["text"] = sent.attr("text");
    display["ents"] = ents;
    display["title"] = py::none();
    py::list document;
    document.append(display);
    py::list labels;
    for (const char* l : {"ORG", "PROPN", "PRON", "VERB", "AUX", "NOUN", "ADJ", "NUM", "DET", "ADP"}) labels.append(l);
    py::dict colors;
    for (auto [l, c] : std::initializer_list<std::pair<const char*, const char*>>{
             {"PROPN", "lightgreen"}, {"PRON", "lightgreen"}, {"VERB", "orange"}, {"AUX", "orange"}, {"NOUN", "cyan"},
             {"ADJ", "yellow"}, {"DET", "yellow"}, {"ADP", "yellow"}, {"NUM", "CYAN"}})
        colors[l] = c;
    py::dict options;
    options["ents"] = labels;
    options["colors"] = colors;
    py::object html = py::module_::import("spacy").attr("displacy").attr("render")(
        document, py::arg("style") = "ent", py::arg("manual") = true, py::arg("options") = options,
        py::arg("jupyter") = false);
    log(2, "");
    log(2, df);
    log(2, "");
    py::list kept;
    for (const char* c : {"token", "token_text", "best_class", "best_class_probability", "classification"}) kept.append(c);
    py::object mask = df["best_class_probability"].attr("__gt__")(0);
    py::object classified = df[mask][kept];
    log(2, "");
    log(2, classified);
    log(2, "");
    py::str out = py::str(html) + py::str("<br>") + py::str(state("dw_pretty_df")(classified)) + py::str("<br>");
    return py::make_tuple(df, out);
}

}  // namespace

void bind_tokens(py::module_& m) {
    m.attr("_token_classification_caches") = py::module_::import("weakref").attr("WeakKeyDictionary")();
    m.def("_classify_token_text", &classify_token_text, py::arg("nlp"), py::arg("token_whole_text"),
          "Class label to probability (two decimals) of a text, memoised per pipeline.");
    m.def("create_tokens_list", &create_tokens_list, py::arg("nlp"), py::arg("sent"), py::arg("subject_tokens"),
          py::arg("verb_tokens"), py::arg("object_tokens"), py::arg("obtain_tokens_html") = true,
          "(tokens table, highlighted HTML) of a parsed sentence with content-based classification.");
}

}  // namespace kestrum::vinsk
