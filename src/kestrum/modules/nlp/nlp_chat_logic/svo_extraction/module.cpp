// svo_extraction: subjects, verbs, objects and copular clauses of a parsed document, the whole
// entities and predicates of its tokens and the tag lists of modifier words. Every function takes
// one snapshot of the document it is given and works on token positions in plain C++.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/svo_core.hpp"
#include "kestrum/native/svo_snapshot.hpp"

namespace py = pybind11;
namespace svo = kestrum::native::svo;

namespace {

// Copies each string into a new Python str, so editing the resulting list in Python leaves the C++
// vector as it was.
py::list as_list(const std::vector<std::string>& values) {
    py::list out;
    for (const auto& v : values) out.append(py::str(v));
    return out;
}

// A Span hands in the stretch of its document; a Doc all of it.
std::pair<int, int> bounds(const py::handle& doc_like, const svo::ParseSnapshot& snap) {
    // All three attributes must be present before the stretch is narrowed; an object with only
    // some of them is treated as the whole document. The end is exclusive.
    if (py::hasattr(doc_like, "start") && py::hasattr(doc_like, "end") && py::hasattr(doc_like, "doc"))
        return {py::cast<int>(doc_like.attr("start")), py::cast<int>(doc_like.attr("end"))};
    return {0, snap.size()};
}

// The search runs over the whole document and the stretch is applied afterwards, to verbs,
// subjects and objects separately. With a stretch of 5 to 9, a verb at 6 whose subject is at 3
// still gives its item with that subject's text, but token 3 is left out of the returned subject
// tokens.
py::tuple find_svos(const py::object& doc_like) {
    svo::ParseSnapshot snap = svo::snapshot_document(doc_like);
    auto [start, end] = bounds(doc_like, snap);
    svo::SvoFindings f;
    {
        // Only the C++ snapshot is read while this object lives. The braces end its life before
        // the Python objects below are made, and f is declared outside them so that the findings
        // survive.
        svo::LongWorkRelease release(snap);
        f = svo::find_svos(snap);
    }
    auto inside = [&](int i) { return i >= start && i < end; };
    py::object doc = svo::document_of(doc_like);
    py::list svos;
    std::vector<int> subjects, verbs, objects;
    for (const auto& item : f.items) {
        // An item belongs to the stretch by its verb alone; where its subjects and objects stand
        // does not matter here.
        if (!inside(item.verb)) continue;
        verbs.push_back(item.verb);
        std::vector<std::string> subject_texts, object_texts;
        for (int s : item.subjects) subject_texts.push_back(svo::whole_entity(snap, s).text);
        for (int o : item.objects) object_texts.push_back(svo::whole_entity(snap, o).text);
        // An empty text stands in for a missing side, because the nested loop below would
        // otherwise run zero times and lose the verb. Two subjects without an object give two
        // items, each with an empty object text.
        if (subject_texts.empty()) subject_texts.emplace_back();
        if (object_texts.empty()) object_texts.emplace_back();
        // Pairs each subject with each object: 2 subjects and 3 objects give 6 items, while the
        // verb is listed once. The items and the verb tokens therefore cannot be matched by index.
        for (const auto& s : subject_texts)
            for (const auto& o : object_texts) svos.append(py::make_tuple(s, snap.tokens[item.verb].text, o));
    }
    for (int s : f.subjects)
        if (inside(s)) subjects.push_back(s);
    for (int o : f.objects)
        if (inside(o)) objects.push_back(o);
    return py::make_tuple(svos, svo::tokens_at(doc, subjects), svo::tokens_at(doc, verbs), svo::tokens_at(doc, objects));
}

// The given verbs are passed on without being cut to the stretch, so verbs outside it are excluded
// from the search too. Only the copular verb is tested against the stretch; its subjects may lie
// outside.
py::list find_copular_clauses(const py::object& doc_like, const py::object& verbs) {
    svo::ParseSnapshot snap = svo::snapshot_document(doc_like);
    auto [start, end] = bounds(doc_like, snap);
    std::vector<int> verb_positions = svo::token_positions(verbs);
    auto pairs = svo::find_copular_clauses(snap, verb_positions);
    py::object doc = svo::document_of(doc_like);
    py::list out;
    // Positions count from the start of the document, so the token is taken from doc and not from
    // doc_like, which may be a stretch with its own start.
    for (const auto& [verb, subjects] : pairs)
        if (verb >= start && verb < end) out.append(py::make_tuple(doc[py::int_(verb)], svo::tokens_at(doc, subjects)));
    return out;
}

py::tuple obtain_whole_entity(const py::object& token) {
    svo::ParseSnapshot snap = svo::snapshot_document(token);
    svo::WholeEntity e = svo::whole_entity(snap, svo::token_position(token));
    return py::make_tuple(svo::tokens_at(svo::document_of(token), e.tokens), e.text);
}

// Tokens and texts come from the same positions, the texts being read from the snapshot.
py::tuple obtain_token_predicates(const py::object& token, bool include_modifier_pos) {
    svo::ParseSnapshot snap = svo::snapshot_document(token);
    std::vector<int> found = svo::token_predicates(snap, svo::token_position(token), include_modifier_pos);
    py::list texts;
    for (int i : found) texts.append(py::str(snap.tokens[i].text));
    return py::make_tuple(svo::tokens_at(svo::document_of(token), found), texts);
}

// A list passed in is extended in place and is also the return value, so one list can gather the
// left and then the right tokens. Nothing looks for duplicates: repeating a call with the same
// list appends the same tokens again.
py::object side_tokens(const py::object& token, py::object tokens_list, bool only_compound, bool left) {
    svo::ParseSnapshot snap = svo::snapshot_document(token);
    int i = svo::token_position(token);
    std::vector<int> found = left ? svo::left_tokens(snap, i, only_compound) : svo::right_tokens(snap, i, only_compound);
    // The new list is made per call, so callers that pass none never share one.
    if (tokens_list.is_none()) tokens_list = py::list();
    py::object doc = svo::document_of(token);
    for (int k : found) tokens_list.attr("append")(doc[py::int_(k)]);
    return tokens_list;
}

// The parser's own work on one document in one pass, as positions: findings, copular clauses, the
// cut, each verb's modifiers and each subject's and object's modifier groups (for measurement and
// for comparison with other forms of the algorithm).
py::tuple extract_positions(const py::object& doc) {
    // No stretch is applied here: the results cover the whole snapshot even when a part of a
    // document is handed in.
    svo::ParseSnapshot snap = svo::snapshot_document(doc);
    svo::SvoFindings f;
    std::vector<std::pair<int, std::vector<int>>> copular;
    int cut;
    std::vector<std::vector<int>> verb_mods;
    std::vector<std::vector<std::vector<int>>> subject_groups, object_groups;
    {
        svo::LongWorkRelease release(snap);
        cut = svo::cut_index(snap);
        f = svo::find_svos(snap);
        // Must follow find_svos, since the verbs found there are the ones to leave out.
        copular = svo::find_copular_clauses(snap, f.verbs);
        for (int v : f.verbs) verb_mods.push_back(svo::verb_modifiers(snap, v, f.subjects, f.objects));
        // Appends to the same list as the line above, so the order matters to readers of the
        // result: with 3 verbs and 2 copular pairs, entries 0 to 2 belong to the verbs and 3 to 4
        // to the pairs. A copular clause has no separate objects, so its subjects are passed for
        // both roles.
        for (const auto& [v, subs] : copular) verb_mods.push_back(svo::verb_modifiers(snap, v, subs, subs));
        for (int s : f.subjects) subject_groups.push_back(svo::so_modifiers(snap, s, f.subjects, f.subjects, true).groups);
        for (int o : f.objects) object_groups.push_back(svo::so_modifiers(snap, o, f.subjects, f.objects, true).groups);
    }
    // The nested vectors and pairs become Python lists and tuples through pybind11/stl.h, which
    // this file must keep including.
    return py::make_tuple(f.subjects, f.verbs, f.objects, copular, cut, verb_mods, subject_groups, object_groups);
}

}  // namespace

PYBIND11_MODULE(svo_extraction, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Subjects, verbs, objects and copular clauses of a dependency parse (English and Spanish labels).";
        // These attributes are set once, when the module is made. The functions above do not read
        // them back, so rebinding one from Python does not change what they find.
        m.attr("SUBJECT_DEPS") = as_list(svo::subject_deps());
        m.attr("OBJECT_DEPS") = as_list(svo::object_deps());
        m.attr("SUBJECTS_POS") = as_list(svo::subjects_pos());
        m.attr("OBJECTS_POS") = as_list(svo::objects_pos());
        m.attr("CAUSAL_MODIFIER_DEPS") = as_list(svo::causal_modifier_deps());
        m.attr("MODIFIER_POS") = as_list(svo::modifier_pos());
        m.attr("MODIFIER_COMPARISON_POS") = as_list(svo::modifier_comparison_pos());
        m.attr("CONJUNCTIONS_POS") = as_list(svo::conjunctions_pos());

        m.def("_extract_positions", &extract_positions, py::arg("doc"),
              "(subjects, verbs, objects, copular pairs, cut, verb modifiers, subject groups, object groups) as positions.");
        // The py::arg names are part of the Python interface; renaming one breaks callers that
        // pass it by keyword.
        m.def("findSVOs", &find_svos, py::arg("tokens"),
              "(SVO items, subject tokens, verb tokens in sentence order, object tokens) of a parsed document.");
        m.def("findCopularClauses", &find_copular_clauses, py::arg("tokens"), py::arg("verbs"),
              "(copular verb, its subject tokens) pairs of the document, leaving out the given verbs.");
        m.def("obtain_whole_entity", &obtain_whole_entity, py::arg("token"),
              "(tokens of the token's whole entity, the entity's text).");
        m.def("obtain_token_predicates", &obtain_token_predicates, py::arg("token"),
              py::arg("include_modifier_pos") = false, "(predicate tokens of the token, their texts).");
        m.def(
            "my_left_tokens",
            [](const py::object& token, py::object tokens_list, bool only) {
                // The side is fixed here and is not a Python argument; the two wrappers differ
                // only in this flag.
                return side_tokens(token, std::move(tokens_list), only, true);
            },
            py::arg("token"), py::arg("tokens_list") = py::none(), py::arg("only_obtain_compound_tokens") = false,
            "Appends the tokens left of the token that belong to it (leftmost first) and returns the list.");
        m.def(
            "my_right_tokens",
            [](const py::object& token, py::object tokens_list, bool only) {
                return side_tokens(token, std::move(tokens_list), only, false);
            },
            py::arg("token"), py::arg("tokens_list") = py::none(), py::arg("only_obtain_compound_tokens") = false,
            "Appends the tokens right of the token that belong to it and returns the list.");
        m.def(
            "my_surrounding_tokens",
            [](const py::object& token) {
                svo::ParseSnapshot snap = svo::snapshot_document(token);
                return svo::tokens_at(svo::document_of(token),
                                      svo::surrounding_tokens(snap, svo::token_position(token)));
            },
            py::arg("token"), "The token's modifier neighbourhood, in tree order.");
        m.def(
            "is_possessive_token",
            [](const py::object& token) {
                // The temporary snapshot lives until this whole return expression is done, long
                // enough for the check to read it, but a result pointing into it would not stay
                // valid.
                return svo::is_possessive(svo::snapshot_document(token), svo::token_position(token));
            },
            py::arg("token"));
        m.def(
            "is_small_clause_comparison",
            [](const py::object& token) {
                return svo::is_small_clause_comparison(svo::snapshot_document(token), svo::token_position(token));
            },
            py::arg("token"));
    });
}
