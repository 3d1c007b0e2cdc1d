#include "kestrum/native/svo_snapshot.hpp"
#include "kestrum/native/interned_text.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kestrum::native::svo {

namespace {

enum Column { kHead, kDep, kPos, kTag, kLemma, kMorph, kIsPunct, kSpacy, kIdx, kEntIob, kEntType, kOrth, kColumns };

// A process-wide map from string hashes (already well spread) to values, open addressing with linear
// probing; values live in a deque, so the views and pointers handed out stay valid. Key 0 is never stored.
template <class Value>
class HashTable {
public:
    const Value* find(std::uint64_t key) const {
        for (size_t i = key & mask_;; i = (i + 1) & mask_) {
            if (keys_[i] == key) return slots_[i];
            if (keys_[i] == 0) return nullptr;
        }
    }
    const Value* insert(std::uint64_t key, Value value) {
        if ((count_ + 1) * 2 > keys_.size()) grow();
        values_.push_back(std::move(value));
        if (place(key, &values_.back())) ++count_;
        return &values_.back();
    }

private:
    // Puts the value under the key (replacing an older one); true when the key is new.
    bool place(std::uint64_t key, const Value* value) {
        size_t i = key & mask_;
        while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & mask_;
        bool fresh = keys_[i] == 0;
        keys_[i] = key;
        slots_[i] = value;
        return fresh;
    }
    void grow() {
        std::vector<std::uint64_t> keys = std::move(keys_);
        std::vector<const Value*> slots = std::move(slots_);
        keys_.assign(keys.size() * 2, 0);
        slots_.assign(keys.size() * 2, nullptr);
        mask_ = keys_.size() - 1;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != 0) place(keys[i], slots[i]);
    }
    std::vector<std::uint64_t> keys_ = std::vector<std::uint64_t>(256, 0);
    std::vector<const Value*> slots_ = std::vector<const Value*>(256, nullptr);
    size_t mask_ = 255;
    size_t count_ = 0;
    std::deque<Value> values_;
};

// The label and tag tests of a (dep, pos) pair.
struct Tests {
    std::uint64_t dep = 0, pos = 0;
    TokenSnapshot probe;
};

}  // namespace

py::object document_of(const py::handle& obj) {
    static PyObject* doc_type = py::object(py::module_::import("spacy.tokens").attr(KS("Doc"))).release().ptr();
    if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(doc_type)) return py::reinterpret_borrow<py::object>(obj);
    if (py::hasattr(obj, KS("doc"))) return obj.attr(KS("doc"));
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
    py::object exported = doc.attr(KS("to_array"))(*wanted);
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
    static auto* names = new HashTable<std::string>();
    py::object strings;
    auto name_of = [&](std::uint64_t key) -> std::string_view {
        if (key == 0) return {};
        if (const std::string* known = names->find(key)) return *known;
        if (!strings) strings = doc.attr(KS("vocab")).attr(KS("strings"));
        return *names->insert(key, py::cast<std::string>(strings.attr(KS("__getitem__"))(py::int_(key))));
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
    static auto* tests = new HashTable<std::vector<Tests>>();
    for (size_t i = 0; i < n; ++i) {
        const std::uint64_t* row = data + i * kColumns;
        TokenSnapshot& t = snap.tokens[i];
        const std::uint64_t dep = row[kDep], pos = row[kPos];
        const std::uint64_t key = (dep * 0x9E3779B97F4A7C15ULL ^ pos) | 1;  // never 0
        const TokenSnapshot* k = nullptr;
        const std::vector<Tests>* bucket = tests->find(key);
        if (bucket)
            for (const Tests& e : *bucket)
                if (e.dep == dep && e.pos == pos) k = &e.probe;
        if (!k) {
            Tests e;
            e.dep = dep;
            e.pos = pos;
            e.probe.dep = t.dep;
            e.probe.pos = t.pos;
            set_tests(e.probe);
            std::vector<Tests> entries = bucket ? *bucket : std::vector<Tests>{};
            entries.push_back(e);
            // A colliding pair gets a new bucket holding both; the old one is left unused.
            k = &tests->insert(key, std::move(entries))->back().probe;
        }
        t.comparison = k->comparison;
        t.conjunction = k->conjunction;
        t.modifier = k->modifier;
        t.compound = k->compound;
        t.subject_dep = k->subject_dep;
        t.object_dep = k->object_dep;
        t.predicate_dep = k->predicate_dep;
        t.neighbourhood_skip = k->neighbourhood_skip;
        t.causal = k->causal;
    }
    // "the minimum and maximum unit price", "the earliest and latest hire date": the tagger often
    // coordinates the first noun of a compound with the adjectives before it. A noun (or a word
    // taken for a verb) coordinated with an adjective that modifies the very next noun is that
    // noun's compound.
    for (size_t i = 0; i + 1 < n; ++i) {
        TokenSnapshot& t = snap.tokens[i];
        const TokenSnapshot& next = snap.tokens[i + 1];
        if (t.dep != "conj" || (t.pos != "NOUN" && t.pos != "VERB") || next.pos != "NOUN") continue;
        if (t.head < 0 || t.head >= static_cast<int>(n) || snap.tokens[t.head].pos != "ADJ") continue;
        // The adjective, or the first of the coordinated adjectives, modifies the next noun.
        int adjective = t.head;
        for (int steps = 0; snap.tokens[adjective].dep == "conj" && steps < 8; ++steps) {
            int up = snap.tokens[adjective].head;
            if (up < 0 || up >= static_cast<int>(n) || up == adjective || snap.tokens[up].pos != "ADJ") break;
            adjective = up;
        }
        if (snap.tokens[adjective].head != static_cast<int>(i + 1)) continue;
        t.head = static_cast<int>(i + 1);
        t.dep = "compound";
        set_tests(t);
    }
    // "the average, lowest and highest cost of orders": an adjective taken for the root with the noun
    // it qualifies in apposition; the noun is the root and the adjective modifies it.
    for (size_t i = 0; i < n; ++i) {
        TokenSnapshot& root = snap.tokens[i];
        if (root.head != static_cast<int>(i) || root.pos != "ADJ") continue;
        for (size_t j = i + 1; j < n; ++j) {
            TokenSnapshot& noun = snap.tokens[j];
            if (noun.head != static_cast<int>(i) || noun.dep != "appos" || noun.pos != "NOUN") continue;
            noun.head = static_cast<int>(j);
            noun.dep = root.dep;
            set_tests(noun);
            root.head = static_cast<int>(j);
            root.dep = "amod";
            set_tests(root);
            break;
        }
    }
    snap.link_children(false);
    return snap;
}

int token_position(const py::handle& token) { return py::cast<int>(token.attr(KS("i"))); }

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
