#pragma once
// A synonyms table read out into plain rows (term, synonym, keyword type), in file order, with its
// lookups: the synonyms of each (term, keyword type) pair and the distinct terms of each keyword type.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrum::kelvane {

struct SynonymRow {
    std::string term, synonym, kind;
};

struct SynonymTable {
    std::vector<SynonymRow> rows;
    // term + '\x1f' + keyword type -> synonyms in file order (duplicates kept)
    std::unordered_map<std::string, std::vector<std::string>> synonyms;
    // keyword type -> distinct terms in order of first appearance
    std::unordered_map<std::string, std::vector<std::string>> terms;
    bool present = false;  // false: no table (None)
};

// The read-out of a synonyms table (columns term, synonym, keyword_type); an empty one for None. The
// loader hands out the same table object while its file is unchanged, so the read-out of the last few
// tables is kept with the table it was read from (held, so that no other object takes its identity).
std::shared_ptr<const SynonymTable> read_synonyms(const pybind11::object& table);

}  // namespace kestrum::kelvane
