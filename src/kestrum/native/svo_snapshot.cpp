#include "kestrum/native/svo_snapshot.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace kestrum::native::svo {

namespace {

enum Column { kHead, kDep, kPos, kTag, kLemma, kMorph, kIsPunct, kSpacy, kIdx, kEntIob, kEntType, kLength, kColumns };

// Byte offset of every code point of a UTF-8 text (plus one past the end).
std::vector<size_t> code_point_offsets(const std::string& text) {
    std::vector<size_t> offsets;
    offsets.reserve(text.size() + 1);
    for (size_t b = 0; b < text.size(); ++b)
        if ((static_cast<unsigned char>(text[b]) & 0xC0) != 0x80) offsets.push_back(b);
    offsets.push_back(text.size());
    return offsets;
}

}  // namespace

py::object document_of(const py::handle& obj) {
    if (py::hasattr(obj, "doc")) return obj.attr("doc");
    return py::reinterpret_borrow<py::object>(obj);
}

ParseSnapshot snapshot_document(const py::handle& doc_like) {
    py::object doc = document_of(doc_like);
    ParseSnapshot snap;
    const auto n = static_cast<size_t>(py::len(doc));
    if (n == 0) return snap;
    py::module_ attrs = py::module_::import("spacy.attrs");
    py::list wanted;
    for (const char* name : {"HEAD", "DEP", "POS", "TAG", "LEMMA", "MORPH", "IS_PUNCT", "SPACY", "IDX", "ENT_IOB",
                             "ENT_TYPE", "LENGTH"})
        wanted.append(attrs.attr(name));
    py::object array = py::module_::import("numpy").attr("ascontiguousarray")(doc.attr("to_array")(wanted), "uint64");
    py::buffer_info info = py::buffer(array).request();
    const auto* data = static_cast<const std::uint64_t*>(info.ptr);

    py::object strings = doc.attr("vocab").attr("strings");
    std::unordered_map<std::uint64_t, std::string> names;
    auto name_of = [&](std::uint64_t key) -> const std::string& {
        auto it = names.find(key);
        if (it != names.end()) return it->second;
        std::string value;
        if (key != 0) value = py::cast<std::string>(strings.attr("__getitem__")(py::int_(key)));
        return names.emplace(key, std::move(value)).first->second;
    };

    const std::string text = py::cast<std::string>(doc.attr("text"));
    const std::vector<size_t> offsets = code_point_offsets(text);
    const size_t last = offsets.size() - 1;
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
        size_t from = std::min<size_t>(row[kIdx], last);
        size_t to = std::min<size_t>(row[kIdx] + row[kLength], last);
        t.text = text.substr(offsets[from], offsets[to] - offsets[from]);
    }
    snap.link_children();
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
