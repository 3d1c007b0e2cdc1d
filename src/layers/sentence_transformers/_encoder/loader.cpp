/*
 * Turns a model folder on disk into a ready LoadedModel, refusing what the encoder can't
 * reproduce. load_model_folder runs the steps in order: module list and pooling, model
 * configuration, tokenizer, length limit, weights. Small helpers read JSON through Python and give
 * fallbacks for absent keys, while map_safetensors maps the weight file and checks each entry
 * before a view into it is made. Problems found by these checks become a Python OSError, and the
 * tokenizer step relies on that type to tell an unsupported format from other failures.
 */
#include "loader.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "kestrum/native/py_bridge.hpp"
#include "unicode.hpp"

namespace kestrum::encoder {

namespace fs = std::filesystem;
using kestrum::native::raise_python;

namespace {

// The exception type matters: load_model_folder catches OSError from tokenizer_from_json and
// carries on without a tokenizer.
[[noreturn]] void os_error(const std::string& message) { raise_python(PyExc_OSError, message); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) os_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Python's JSON decoding error is a ValueError, so that kind is reworded with the path; other
// Python errors, such as a lack of memory, pass through unchanged.
py::object load_json(const fs::path& path) {
    std::string text = read_file(path);
    try {
        return py::module_::import("json").attr("loads")(py::str(text));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        os_error(path.string() + " is not valid JSON: " + std::string(py::str(e.value())));
    }
}

// A missing key, a JSON null and a container that is no dict all come back as None. Lookups can
// therefore be chained, as special_id does, without a check at each level.
py::object get(const py::object& dict, const char* key) {
    if (!py::isinstance<py::dict>(dict)) return py::none();
    py::dict d = dict;
    return d.contains(key) ? py::object(d[key]) : py::object(py::none());
}

// Uses Python's truth value, so a number 0 counts as false. A null takes the fallback, just like
// an absent key.
bool get_bool(const py::object& dict, const char* key, bool fallback) {
    py::object v = get(dict, key);
    return v.is_none() ? fallback : py::cast<bool>(py::bool_(v));
}

// Anything that is neither a string nor a dict holding a string under "content" gives the
// fallback, so a caller can't tell a wrong type from an absent key.
std::string get_str(const py::object& dict, const char* key, const std::string& fallback) {
    py::object v = get(dict, key);
    if (v.is_none()) return fallback;
    if (py::isinstance<py::dict>(v)) v = get(v, "content");  // a serialised added token
    return py::isinstance<py::str>(v) ? py::cast<std::string>(v) : fallback;
}

// A size of the configuration: an integer from 1 to 2^24.
int get_int(const py::object& dict, const char* key, const fs::path& where) {
    // In Python, bool is a subclass of int, so without the second test a JSON true would pass as
    // the size 1.
    py::object v = get(dict, key);
    if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v))
        os_error(where.string() + " has no integer '" + key + "'");
    const long long n = py::cast<long long>(v);
    // The range is tested while the number is still a long long; 5000000000 is refused here
    // instead of being cut down by the cast to int.
    if (n < 1 || n > (1 << 24)) os_error(where.string() + ": '" + key + "' is out of range");
    return static_cast<int>(n);
}

std::u32string to_u32(const std::string& s) { return decode_utf8(s); }

// A linear scan, used for the five special tokens of a vocab.txt. If a token occurs twice, the
// first entry wins; -1 means it isn't there.
std::int32_t vocab_id(const WordPieceSettings& s, const std::string& token) {
    for (const auto& [t, id] : s.vocab)
        if (t == token) return id;
    return -1;
}

// Accepts a tokenizer.json only if its model, normalizer, pre-tokenizer and post-processor are the
// BERT kinds, since a near match would give other ids than the model was trained on. A refusal is
// an OSError, which load_model_folder turns into a note. A failed cast, for example an added token
// without an id, is another exception type and stops the load.
WordPieceSettings tokenizer_from_json(const fs::path& path) {
    py::object doc = load_json(path);
    WordPieceSettings s;
    py::object model = get(doc, "model");
    const std::string type = get_str(model, "type", "");
    if (type != "WordPiece")
        os_error(path.string() + ": tokenizer model '" + type + "' is not supported (WordPiece only)");
    py::object vocab = get(model, "vocab");
    if (!py::isinstance<py::dict>(vocab)) os_error(path.string() + ": the WordPiece model has no vocabulary");
    for (auto item : py::dict(vocab)) s.vocab.emplace_back(py::cast<std::string>(item.first), py::cast<std::int32_t>(item.second));
    s.unk_token = get_str(model, "unk_token", "[UNK]");
    s.prefix = get_str(model, "continuing_subword_prefix", "##");
    // A null or absent limit keeps the default of WordPieceSettings.
    py::object mic = get(model, "max_input_chars_per_word");
    if (py::isinstance<py::int_>(mic)) s.max_input_chars_per_word = py::cast<std::size_t>(mic);

    py::object norm = get(doc, "normalizer");
    if (norm.is_none()) {
        // No normalizer means the text is taken as it stands, so each of the four steps must be
        // switched off explicitly.
        s.clean_text = s.handle_chinese_chars = s.strip_accents = s.lowercase = false;
    } else {
        const std::string nt = get_str(norm, "type", "");
        if (nt != "BertNormalizer") os_error(path.string() + ": normalizer '" + nt + "' is not supported (BertNormalizer only)");
        s.clean_text = get_bool(norm, "clean_text", true);
        s.handle_chinese_chars = get_bool(norm, "handle_chinese_chars", true);
        s.lowercase = get_bool(norm, "lowercase", true);
        // An absent or null strip_accents follows lowercase, so lowercase has to be read first:
        // {"lowercase": true, "strip_accents": null} strips accents.
        s.strip_accents = get_bool(norm, "strip_accents", s.lowercase);
    }
    py::object pre = get(doc, "pre_tokenizer");
    const std::string pt = get_str(pre, "type", "");
    if (pt != "BertPreTokenizer")
        os_error(path.string() + ": pre-tokenizer '" + pt + "' is not supported (BertPreTokenizer only)");

    py::object added = get(doc, "added_tokens");
    if (py::isinstance<py::list>(added)) {
        for (auto t : py::list(added)) {
            py::object tok = py::reinterpret_borrow<py::object>(t);
            AddedToken a;
            a.content = to_u32(get_str(tok, "content", ""));
            a.id = py::cast<std::int32_t>(get(tok, "id"));
            a.lstrip = get_bool(tok, "lstrip", false);
            a.rstrip = get_bool(tok, "rstrip", false);
            // Without an explicit flag, a special token is matched against the raw text and an
            // ordinary added token against the normalized text.
            a.normalized = get_bool(tok, "normalized", !get_bool(tok, "special", false));
            s.added.push_back(std::move(a));
        }
    }

    py::object post = get(doc, "post_processor");
    const std::string pp = get_str(post, "type", "");
    // Looks up a template token's id in the post-processor's own table. An entry that maps to no
    // id or to several gives -1, as one position can hold just one id.
    auto special_id = [&](const std::string& name) -> std::int32_t {
        py::object st = get(get(post, "special_tokens"), name.c_str());
        py::object ids = get(st, "ids");
        if (py::isinstance<py::list>(ids) && py::len(ids) == 1) return py::cast<std::int32_t>(py::list(ids)[0]);
        return -1;
    };
    if (pp == "TemplateProcessing") {
        py::object single = get(post, "single");
        // The template must be exactly special token, sequence, special token. Length is tested
        // before the three items are indexed, and the names found here are then resolved through
        // special_id.
        bool ok = py::isinstance<py::list>(single) && py::len(single) == 3;
        std::string first, last;
        if (ok) {
            py::list l(single);
            py::object a = get(py::object(l[0]), "SpecialToken"), b = get(py::object(l[1]), "Sequence"),
                       c = get(py::object(l[2]), "SpecialToken");
            ok = !a.is_none() && !b.is_none() && !c.is_none();
            first = get_str(a, "id", "");
            last = get_str(c, "id", "");
        }
        if (!ok) os_error(path.string() + ": only the post-processing template [CLS] $A [SEP] is supported");
        s.cls_id = special_id(first);
        s.sep_id = special_id(last);
    } else if (pp == "BertProcessing") {
        py::object cls = get(post, "cls"), sep = get(post, "sep");
        // Each entry is a pair of token text and id, so index 1 is the id.
        s.cls_id = py::cast<std::int32_t>(py::list(cls)[1]);
        s.sep_id = py::cast<std::int32_t>(py::list(sep)[1]);
    } else {
        os_error(path.string() + ": post-processor '" + pp + "' is not supported");
    }
    return s;
}

// Builds the settings from a plain word list, where a token's id is its line number counted from
// 0. A blank line still takes an id, which keeps the ids after it in step with the rows of the
// embedding table. Without a tokenizer_config.json an empty dict stands in, so the fallbacks below
// apply.
WordPieceSettings tokenizer_from_vocab(const fs::path& vocab_path, const fs::path& config_path) {
    py::object cfg = fs::exists(config_path) ? load_json(config_path) : py::object(py::dict());
    WordPieceSettings s;
    std::istringstream in(read_file(vocab_path));
    std::string line;
    std::int32_t id = 0;
    while (std::getline(in, line)) s.vocab.emplace_back(line, id++);
    s.lowercase = get_bool(cfg, "do_lower_case", true);
    s.strip_accents = get_bool(cfg, "strip_accents", s.lowercase);
    s.handle_chinese_chars = get_bool(cfg, "tokenize_chinese_chars", true);
    s.clean_text = true;
    s.unk_token = get_str(cfg, "unk_token", "[UNK]");
    const char* keys[] = {"pad_token", "unk_token", "cls_token", "sep_token", "mask_token"};
    const char* defaults[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    // The two arrays run in parallel, and positions 2 and 3 are the class and separator tokens;
    // reordering them would set the wrong ids. A token that the vocabulary lacks is skipped,
    // leaving its id at the default of the settings.
    for (int i = 0; i < 5; ++i) {
        std::string tok = get_str(cfg, keys[i], defaults[i]);
        std::int32_t tid = vocab_id(s, tok);
        if (tid < 0) continue;
        s.added.push_back(AddedToken{to_u32(tok), tid, false, false, false});
        if (i == 2) s.cls_id = tid;
        if (i == 3) s.sep_id = tid;
    }
    return s;
}

// The views in tensors point into the mapping that file owns, so they are valid only while some
// copy of that pointer lives.
struct SafetensorsFile {
    std::shared_ptr<MappedFile> file;
    TensorLookup tensors;
};

// Reads the layout of an 8-byte little-endian header length, a JSON header and then the raw data.
// Tensors aren't copied: each view is a pointer into the mapping, made only after its offsets were
// checked.
SafetensorsFile map_safetensors(const fs::path& path) {
    SafetensorsFile st;
    try {
        st.file = std::make_shared<MappedFile>(path.string());
    } catch (const std::system_error& e) {
        os_error(std::string("cannot map ") + e.what());
    }
    const unsigned char* base = st.file->data();
    const std::size_t size = st.file->size();
    // Must come before the length is read, because the loop below touches the first eight bytes.
    if (size < 8) os_error(path.string() + " is not a safetensors file");
    std::uint64_t header = 0;
    // Goes from the highest byte down, which gives the same number on any host. The bytes 10 01
    // followed by six zeros (in hex) make 0x110, or 272.
    for (int i = 7; i >= 0; --i) header = (header << 8) | base[i];
    // Written as a subtraction because header + 8 could wrap for a huge length; size - 8 can't,
    // after the test above.
    if (header > size - 8) os_error(path.string() + " is not a safetensors file (bad header size)");
    py::object doc;
    try {
        doc = py::module_::import("json").attr("loads")(
            py::bytes(reinterpret_cast<const char*>(base + 8), static_cast<std::size_t>(header)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        os_error(path.string() + " is not a safetensors file (bad header)");
    }
    if (!py::isinstance<py::dict>(doc)) os_error(path.string() + " is not a safetensors file (bad header)");
    // The offsets in the header count from here, not from the start of the file.
    const unsigned char* data = base + 8 + header;
    const std::size_t data_size = size - 8 - static_cast<std::size_t>(header);
    for (auto item : py::dict(doc)) {
        std::string name = py::cast<std::string>(item.first);
        if (name == "__metadata__") continue;
        py::object info = py::reinterpret_borrow<py::object>(item.second);
        TensorView t;
        t.dtype = get_str(info, "dtype", "");
        py::object shape = get(info, "shape"), offsets = get(info, "data_offsets");
        if (!py::isinstance<py::list>(shape) || !py::isinstance<py::list>(offsets) || py::len(offsets) != 2)
            os_error(path.string() + ": tensor '" + name + "' has a bad entry");
        // Starting at 1 gives a tensor with an empty shape one element, and a dimension of 0 makes
        // the count 0.
        std::size_t count = 1;
        for (auto d : py::list(shape)) {
            const std::int64_t dim = py::cast<std::int64_t>(d);
            // Dividing the limit by dim tests the product without computing it, so count can't
            // wrap. The factor of 8 also leaves room for the later multiplication by
            // sizeof(float).
            if (dim < 0 || (dim > 0 && count > (std::numeric_limits<std::size_t>::max() / 8) / static_cast<std::size_t>(dim)))
                os_error(path.string() + ": tensor '" + name + "' has a bad shape");
            t.shape.push_back(dim);
            count *= static_cast<std::size_t>(dim);
        }
        const std::size_t b = py::cast<std::size_t>(py::list(offsets)[0]);
        const std::size_t e = py::cast<std::size_t>(py::list(offsets)[1]);
        // With b <= e <= data_size the view lies inside the mapping and e - b can't go below zero.
        if (b > e || e > data_size) os_error(path.string() + ": tensor '" + name + "' lies outside the file");
        // Other types are let through without a size check, and find_tensor refuses them if the
        // model asks for one. An integer tensor that the encoder doesn't use therefore doesn't
        // block the load.
        if (t.dtype == "F32" && e - b != count * sizeof(float))
            os_error(path.string() + ": tensor '" + name + "' has the wrong size for its shape");
        t.data = data + b;
        t.bytes = e - b;
        st.tensors.emplace(std::move(name), std::move(t));
    }
    return st;
}

// The length test comes first, as the subtraction would wrap for a string shorter than tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The configuration has to be read before the tokenizer and the length limit, which are checked
// against its sizes, and the weights come last because mapping and packing them is the costly
// part. The result is returned only when each step has succeeded; an exception on the way frees
// what was built.
std::unique_ptr<LoadedModel> load_model_folder(const std::string& folder_text, bool avx2, bool read_tokenizer) {
    const fs::path folder(folder_text);
    if (!fs::is_directory(folder)) os_error("model folder not found: " + folder_text);
    auto out = std::make_unique<LoadedModel>();
    out->folder = folder_text;

    // Without a modules.json the folder itself holds the transformer, pooling is the mean and the
    // output isn't normalized.
    fs::path transformer_dir = folder, pooling_dir;
    bool has_pooling = false;
    const fs::path modules_path = folder / "modules.json";
    if (fs::exists(modules_path)) {
        py::object modules = load_json(modules_path);
        if (!py::isinstance<py::list>(modules)) os_error(modules_path.string() + " is not a list of modules");
        int index = 0;
        for (auto m : py::list(modules)) {
            py::object mod = py::reinterpret_borrow<py::object>(m);
            const std::string type = get_str(mod, "type", "");
            const std::string sub = get_str(mod, "path", "");
            if (index == 0) {
                if (!ends_with(type, ".Transformer"))
                    os_error(folder_text + ": the first module must be a Transformer, not '" + type + "'");
                // An empty path, common for the first module, leaves the folder itself.
                transformer_dir = folder / sub;
            } else if (ends_with(type, ".Pooling") && !has_pooling) {
                has_pooling = true;
                pooling_dir = folder / sub;
            } else if (ends_with(type, ".Normalize")) {
                out->normalize = true;
            } else {
                os_error(folder_text + ": module type '" + type + "' is not supported");
            }
            ++index;
        }
    }
    if (has_pooling) {
        const fs::path pc = pooling_dir / "config.json";
        if (!fs::exists(pc)) os_error(folder_text + ": the pooling configuration " + pc.string() + " is missing");
        py::object cfg = load_json(pc);
        out->pooling.cls = get_bool(cfg, "pooling_mode_cls_token", false);
        out->pooling.max = get_bool(cfg, "pooling_mode_max_tokens", false);
        out->pooling.mean = get_bool(cfg, "pooling_mode_mean_tokens", false);
        out->pooling.mean_sqrt_len = get_bool(cfg, "pooling_mode_mean_sqrt_len_tokens", false);
        // These modes are refused when switched on; ignoring them would return vectors of another
        // meaning or width than the folder promises.
        for (const char* k : {"pooling_mode_weightedmean_tokens", "pooling_mode_lasttoken"})
            if (get_bool(cfg, k, false)) os_error(folder_text + ": pooling mode '" + k + "' is not supported");
        // BertModel::encode sizes each vector as hidden times the number of modes, so no mode
        // would mean an empty vector.
        if (out->pooling.modes() == 0) os_error(folder_text + ": the pooling configuration selects no pooling mode");
    } else {
        out->pooling.mean = true;
    }

    const fs::path config_path = transformer_dir / "config.json";
    if (!fs::exists(config_path)) os_error(folder_text + ": no config.json (a BERT sentence-transformer folder is expected)");
    py::object cfg = load_json(config_path);
    // model_type has no usable fallback, so a configuration without it is refused; a missing
    // activation or position type is taken as the BERT default.
    const std::string model_type = get_str(cfg, "model_type", "");
    if (model_type != "bert")
        os_error(folder_text + ": model type '" + model_type + "' is not supported (BERT models only)");
    const std::string act = get_str(cfg, "hidden_act", "gelu");
    if (act != "gelu") os_error(folder_text + ": activation '" + act + "' is not supported (gelu only)");
    const std::string pos_type = get_str(cfg, "position_embedding_type", "absolute");
    if (pos_type != "absolute")
        os_error(folder_text + ": position embeddings '" + pos_type + "' are not supported (absolute only)");
    BertConfig bc;
    bc.vocab_size = get_int(cfg, "vocab_size", config_path);
    bc.hidden = get_int(cfg, "hidden_size", config_path);
    bc.layers = get_int(cfg, "num_hidden_layers", config_path);
    bc.heads = get_int(cfg, "num_attention_heads", config_path);
    bc.intermediate = get_int(cfg, "intermediate_size", config_path);
    bc.max_positions = get_int(cfg, "max_position_embeddings", config_path);
    // An absent or null type_vocab_size counts as 2, while a present one must pass the same range
    // check as the other sizes.
    bc.type_vocab = get(cfg, "type_vocab_size").is_none() ? 2 : get_int(cfg, "type_vocab_size", config_path);
    py::object eps = get(cfg, "layer_norm_eps");
    if (!eps.is_none()) bc.layer_norm_eps = py::cast<float>(eps);
    out->max_positions = bc.max_positions;

    WordPieceSettings ts;
    const fs::path tj = transformer_dir / "tokenizer.json", vt = transformer_dir / "vocab.txt";
    const fs::path tc = transformer_dir / "tokenizer_config.json";
    bool wordpiece = true;
    if (!read_tokenizer) {
        // Here the file only has to exist; its content is not looked at.
        if (!fs::exists(tj)) os_error(folder_text + ": no tokenizer.json");
        wordpiece = false;
        out->tokenizer_note = "the caller tokenises";
    } else if (fs::exists(tj)) {
        // Formats other than BERT's WordPiece are left to the caller, which tokenises and hands
        // over ids (encode_ids).
        try {
            ts = tokenizer_from_json(tj);
        } catch (py::error_already_set& e) {
            // OSError covers an unsupported kind as well as a file that can't be read or parsed.
            // In each case the load goes on, with the message kept in tokenizer_note.
            if (!e.matches(PyExc_OSError)) throw;
            wordpiece = false;
            out->tokenizer_note = std::string(py::str(e.value()));
        }
    } else if (fs::exists(vt)) {
        ts = tokenizer_from_vocab(vt, tc);
    } else {
        os_error(folder_text + ": no tokenizer (tokenizer.json or vocab.txt)");
    }
    if (wordpiece) {
        // encode uses an id directly as a row number of the embedding table without testing it, so
        // an id outside the table must be caught here. The check also has to run before ts is
        // moved into the tokenizer.
        for (const auto& [token, id] : ts.vocab)
            if (id < 0 || id >= bc.vocab_size)
                os_error(folder_text + ": token '" + token + "' has id " + std::to_string(id) +
                         ", outside the model's vocabulary of " + std::to_string(bc.vocab_size));
        for (const AddedToken& a : ts.added)
            if (a.id < 0 || a.id >= bc.vocab_size)
                os_error(folder_text + ": an added token's id is outside the vocabulary");
        try {
            out->tokenizer = std::make_unique<WordPieceTokenizer>(std::move(ts));
        } catch (const std::invalid_argument& e) {
            os_error(folder_text + ": " + e.what());
        }
    }
    int max_len = bc.max_positions;
    if (fs::exists(tc)) {
        py::object tcfg = load_json(tc);
        py::object mml = get(tcfg, "model_max_length");
        // The comparison is made on Python integers, as the file may hold a number too large for
        // an int. With 512 positions and a limit of 10^30 the test is false, the cast is never
        // reached and 512 stays.
        if (py::isinstance<py::int_>(mml) && PyObject_RichCompareBool(mml.ptr(), py::int_(max_len).ptr(), Py_LT) == 1)
            max_len = py::cast<int>(mml);
    }
    const fs::path sbc = transformer_dir / "sentence_bert_config.json";
    if (fs::exists(sbc)) {
        py::object scfg = load_json(sbc);
        py::object msl = get(scfg, "max_seq_length");
        // This setting replaces model_max_length, even with a larger value, and is capped by the
        // position table. With 512 positions, a model_max_length of 128 and a max_seq_length of
        // 256, the result is 256.
        if (py::isinstance<py::int_>(msl))
            max_len = PyObject_RichCompareBool(msl.ptr(), py::int_(bc.max_positions).ptr(), Py_LT) == 1
                          ? py::cast<int>(msl) : bc.max_positions;
        out->do_lower_case = get_bool(scfg, "do_lower_case", false);
    }
    // The floor of 2 applies to whatever the two files gave, including zero or negative limits.
    out->default_max_seq_length = std::max(2, max_len);

    const fs::path weights = transformer_dir / "model.safetensors";
    if (!fs::exists(weights)) {
        // The folder is searched for other weight formats just to give a more helpful message;
        // they are not opened.
        if (fs::exists(transformer_dir / "pytorch_model.bin"))
            os_error(folder_text + ": only pickled weights (pytorch_model.bin) are present, and they are never read; "
                     "model.safetensors is required");
        if (fs::exists(transformer_dir / "model.safetensors.index.json"))
            os_error(folder_text + ": sharded safetensors weights are not supported");
        os_error(folder_text + ": no model.safetensors");
    }
    SafetensorsFile st = map_safetensors(weights);
    try {
        // The model takes a share of the mapping, so its pointers into the file outlive st. Its
        // complaints about tensors are rethrown as OSError with the path in front.
        out->model = std::make_unique<BertModel>(bc, st.file, st.tensors, avx2);
    } catch (const std::invalid_argument& e) {
        os_error(weights.string() + ": " + e.what());
    }
    return out;
}

}  // namespace kestrum::encoder
