#pragma once
// Reading a sentence-transformer folder: configuration, tokenizer and safetensors weights.
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>

#include "model.hpp"
#include "tokenizer.hpp"

namespace kestrum::encoder {

namespace py = pybind11;

struct LoadedModel {
    std::string folder;
    std::unique_ptr<WordPieceTokenizer> tokenizer;  // null: another format, tokenised by the caller
    std::string tokenizer_note;                    // why there is no tokenizer of ours
    std::unique_ptr<BertModel> model;
    Pooling pooling;
    bool normalize = false;    // the folder lists a Normalize module
    bool do_lower_case = false;  // lower-case texts (Python's str.lower) before tokenising
    int max_positions = 0;
    int default_max_seq_length = 0;
};

// Loads the folder (needs the GIL: JSON goes through Python's json module). Raises OSError naming
// what is missing or unsupported.
// A tokenizer.json of another kind than BERT's WordPiece leaves `tokenizer` null (the caller
// tokenises and hands over ids), as does `read_tokenizer` false (then tokenizer.json is not read).
std::unique_ptr<LoadedModel> load_model_folder(const std::string& folder, bool avx2, bool read_tokenizer);


}  // namespace kestrum::encoder
