#include "kestrum/native/svo_snapshot.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace kestrum::native::svo {

namespace {

enum Column { kHead, kDep, kPos, kTag, kLemma, kMorph, kIsPunct, kSpacy, kIdx, kEntIob, kEntType, kOrth, kColumns };

}  // namespace

py::object document_of(const py::handle& obj) {
    static PyObject* doc_type = py::object(py::module_::import("spacy.tokens").attr("Doc")).release().ptr();
    if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(doc_type)) return py::reinterpret_borrow<py::object>(obj);
    if (py::hasattr(obj, "doc")) return obj.attr("doc");
    return py::reinterpret_borrow<py::object>(obj);
}

ParseSnapshot snapshot_document(const py::handle& doc_like) {
    py::object doc = document_of(doc_like);
    ParseSnapshot snap;
    // The attribute list is made once; it lives as long as the process (never destroyed at exit).
    static py::object* wanted = [] {
        py::module_ attrs = py::module_::import("spacy.attrs");
        auto* list = new py::object(py::list());
        for (const char* name : {"HEAD", "DEP", "POS", "TAG", "LEMMA", "MORPH", "IS_PUNCT", "SPACY", "IDX",
                                 "ENT_IOB", "ENT_TYPE", "ORTH"})
            list->attr("append")(attrs.attr(name));
        return list;
    }();
    py::object exported = doc.attr("to_array")(*wanted);
    // The export is a C-ordered uint64 array already: taken as it is, converted only otherwise.
    py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast> array;
    if (py::isinstance<py::array_t<std::uint64_t>>(exported) &&
        (py::reinterpret_borrow<py::array>(exported).flags() & py::array::c_style))
        array = py::reinterpret_borrow<py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>>(exported);
    else
        array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(exported);
    if (!array || array.ndim() != 2 || array.shape(1) != kColumns) throw py::value_error("unexpected token attribute array");
    const std::uint64_t* data = array.data();
    const auto n = static_cast<size_t>(array.shape(0));
    if (n == 0) return snap;

    // Hashes name their strings the same way in every vocabulary (and symbols have fixed ids), so the
    // names found are kept for the process; the GIL guards the map.
    static auto* names = new std::unordered_map<std::uint64_t, std::string>();
    py::object strings;
    auto name_of = [&](std::uint64_t key) -> std::string_view {
        auto it = names->find(key);
        if (it != names->end()) return it->second;
        std::string value;
        if (key != 0) {
            if (!strings) strings = doc.attr("vocab").attr("strings");
            value = py::cast<std::string>(strings.attr("__getitem__")(py::int_(key)));
        }
        return names->emplace(key, std::move(value)).first->second;
    };

    snap.tokens.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const std::uint64_t* row = data + i * kColumns;
        TokenSnapshot& t = snap.tokens[i];
        t.head = static_cast<int>(static_cast<std::int64_t>(i) + static_cast<std::int64_t>(row[kHead]));
        t.dep = name_of(row[kDep]);
        t.pos = name_of(row[kPos]);
        t.tag = name_of(row[kTag]);
        t.lemma = name_of(row[kLemma]);
        t.morph = name_of(row[kMorph]);
        t.ent_type = name_of(row[kEntType]);
        t.is_punct = row[kIsPunct] != 0;
        t.space = row[kSpacy] != 0;
        t.idx = static_cast<int>(row[kIdx]);
        t.ent_iob = static_cast<int>(row[kEntIob]);
        t.text = name_of(row[kOrth]);
    }
    // The tests of a token depend on its dep and pos only: worked out once per pair of names.
    static auto* tests = new std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, TokenSnapshot>>();
    for (size_t i = 0; i < n; ++i) {
        const std::uint64_t* row = data + i * kColumns;
        TokenSnapshot& t = snap.tokens[i];
        auto& by_pos = (*tests)[row[kDep]];
        auto it = by_pos.find(row[kPos]);
        if (it == by_pos.end()) {
            TokenSnapshot probe;
            probe.dep = t.dep;
            probe.pos = t.pos;
            set_tests(probe);
            it = by_pos.emplace(row[kPos], probe).first;
        }
        const TokenSnapshot& k = it->second;
        t.comparison = k.comparison;
        t.conjunction = k.conjunction;
        t.modifier = k.modifier;
        t.compound = k.compound;
        t.subject_dep = k.subject_dep;
        t.object_dep = k.object_dep;
        t.predicate_dep = k.predicate_dep;
        t.neighbourhood_skip = k.neighbourhood_skip;
        t.causal = k.causal;
    }
    snap.link_children(false);
    return snap;
}

int token_position(const py::handle& token) { return py::cast<int>(token.attr("i")); }

std::vector<int> token_positions(const py::handle& tokens) {
    std::vector<int> out;
    for (py::handle t : tokens) out.push_back(token_position(t));
    return out;
}

py::list tokens_at(const py::handle& doc, const std::vector<int>& positions) {
    py::list out;
    for (int i : positions) out.append(doc[py::int_(i)]);
    return out;
}

py::list groups_at(const py::handle& doc, const std::vector<std::vector<int>>& groups) {
    py::list out;
    for (const auto& g : groups) out.append(tokens_at(doc, g));
    return out;
}

}  // namespace kestrum::native::svo
