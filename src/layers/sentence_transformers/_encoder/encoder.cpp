// The Python face of the encoder: texts (or token ids) in, a float32 matrix out. Texts are converted
// to UTF-8 and ids copied under the GIL; tokenising and the forward pass run without it.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <numeric>

#include "encoder.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "loader.hpp"

namespace kestrum::encoder {

namespace {

using kestrum::native::raise_python;

// Owns one loaded model through m_; after construction the only member these methods change is
// max_seq_length_. encode and encode_ids are const and do their long work in run without the GIL,
// so several Python threads can be inside one Encoder at once.
class Encoder {
public:
    // The kernel name is settled before the folder is loaded, so a misspelt name or an unsupported
    // processor raises without loading a model.
    Encoder(const std::string& folder, const std::string& kernel, bool read_tokenizer) {
        bool avx2;
        if (kernel == "auto") {
            avx2 = cpu_has_avx2_fma();
        } else if (kernel == "avx2") {
            // An explicit "avx2" raises here, where "auto" would quietly fall back to the portable
            // kernel.
            if (!cpu_has_avx2_fma()) raise_python(PyExc_ValueError, "this processor has no AVX2/FMA");
            avx2 = true;
        } else if (kernel == "portable") {
            avx2 = false;
        } else {
            raise_python(PyExc_ValueError, "kernel must be 'auto', 'avx2' or 'portable', not '" + kernel + "'");
        }
        // The default length comes from the loaded model, so the load has to precede the store.
        m_ = load_model_folder(folder, avx2, read_tokenizer);
        max_seq_length_.store(m_->default_max_seq_length);
    }

    // One hidden-sized vector per pooling mode: 384 hidden floats with two modes give rows of 768.
    int dimension() const { return m_->model->config().hidden * m_->pooling.modes(); }
    int max_seq_length() const { return max_seq_length_.load(); }
    // Both bounds are inclusive. encode and tokenize copy the limit once at their start, so a
    // change affects later calls and not one already running.
    void set_max_seq_length(int v) {
        if (v < 2 || v > m_->max_positions)
            raise_python(PyExc_ValueError,
                         "max_seq_length must be between 2 and " + std::to_string(m_->max_positions));
        max_seq_length_.store(v);
    }

    // Raises TypeError when the model was loaded without a tokenizer. encode and tokenize ask for
    // it before they convert any text; encode_ids does not need it.
    const WordPieceTokenizer& tokenizer() const {
        if (!m_->tokenizer)
            raise_python(PyExc_TypeError, m_->folder + ": texts need the tokenizers library here (" +
                                              m_->tokenizer_note + "); pass token ids to encode_ids");
        return *m_->tokenizer;
    }

    // Needs the GIL. The strings are copies, so they can be read after the GIL is released and the
    // Python objects may go away. A bare str is itself a sequence, so passing "abc" gives three
    // texts of one character.
    std::vector<std::string> texts_of(const py::sequence& texts) const {
        std::vector<std::string> out;
        out.reserve(py::len(texts));
        for (auto item : texts) {
            py::object obj = py::reinterpret_borrow<py::object>(item);
            // Checked before lower() is called, because bytes objects have that method too.
            if (!py::isinstance<py::str>(obj)) {
                raise_python(PyExc_TypeError, std::string("sentences must be str, not ") +
                                                  Py_TYPE(obj.ptr())->tp_name);
            }
            // Python's lower() also folds letters outside ASCII. Assigning to obj keeps the new
            // string alive while utf8 points into it.
            if (m_->do_lower_case) obj = obj.attr("lower")();
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
            // A str with a lone surrogate has no UTF-8 form; the Python error already set is
            // passed on.
            if (!utf8) throw py::error_already_set();
            // The explicit size keeps texts with embedded NUL characters whole.
            out.emplace_back(utf8, static_cast<std::size_t>(size));
        }
        return out;
    }

    py::list tokenize(const py::sequence& texts) const {
        const WordPieceTokenizer& tok = tokenizer();
        std::vector<std::string> t = texts_of(texts);
        // Read once, so one limit holds for every text of the call.
        const std::size_t max_len = static_cast<std::size_t>(max_seq_length());
        std::vector<std::vector<std::int32_t>> ids(t.size());
        {
            // Only C++ strings and vectors are touched in this block; the Python list is built
            // after it, when the GIL is held again.
            py::gil_scoped_release release;
            for (std::size_t i = 0; i < t.size(); ++i) ids[i] = tok.encode(t[i], max_len);
        }
        py::list out;
        for (auto& v : ids) out.append(py::cast(v));
        return out;
    }

    py::array_t<float> encode(const py::sequence& texts, int batch_size, bool normalize) const {
        if (batch_size <= 0) raise_python(PyExc_ValueError, "batch_size must be positive");
        const WordPieceTokenizer& tok = tokenizer();
        std::vector<std::string> t = texts_of(texts);
        const std::size_t max_len = static_cast<std::size_t>(max_seq_length());
        // run calls this lambda without the GIL, which is why the texts were converted beforehand.
        return run(t.size(), batch_size, normalize, [&](std::vector<std::vector<std::int32_t>>& ids) {
            for (std::size_t i = 0; i < t.size(); ++i) ids[i] = tok.encode(t[i], max_len);
        });
    }

    // Sequences of token ids, each framed and truncated already (by the model's own tokenizer):
    // every id inside the vocabulary, from 1 to the model's positions long.
    py::array_t<float> encode_ids(const py::sequence& sequences, int batch_size, bool normalize) const {
        // run uses batch_size as its loop step: 0 would never advance.
        if (batch_size <= 0) raise_python(PyExc_ValueError, "batch_size must be positive");
        const std::size_t n = py::len(sequences);
        std::vector<std::vector<std::int32_t>> given(n);
        const long long vocab = m_->model->config().vocab_size;
        const std::size_t positions = static_cast<std::size_t>(m_->max_positions);
        std::size_t i = 0;
        for (auto item : sequences) {
            py::object seq = py::reinterpret_borrow<py::object>(item);
            // A str passes as a sequence, so it has to be refused explicitly.
            if (py::isinstance<py::str>(seq) || !py::isinstance<py::sequence>(seq))
                raise_python(PyExc_TypeError, std::string("token ids must be sequences of int, not ") +
                                                  Py_TYPE(seq.ptr())->tp_name);
            // Iterating can run Python code that lengthens the sequence; without this check the
            // next write would land past the n rows of given.
            if (i == n) raise_python(PyExc_ValueError, "the sequence of token ids changed while it was read");
            std::vector<std::int32_t>& row = given[i++];
            row.reserve(py::len(seq));
            for (auto id : py::reinterpret_borrow<py::sequence>(seq)) {
                // bool is a subclass of int in Python, so True would otherwise count as id 1.
                // NumPy integer scalars are refused too, as they are not Python ints.
                if (!py::isinstance<py::int_>(id) || py::isinstance<py::bool_>(id))
                    raise_python(PyExc_TypeError, "token ids must be int");
                // Read in 64 bits so that the range check comes before the narrowing: 4294967296
                // cut to 32 bits would pass as id 0.
                const long long v = py::cast<long long>(id);
                if (v < 0 || v >= vocab)
                    raise_python(PyExc_ValueError, "token id " + std::to_string(v) + " is outside the vocabulary of " +
                                                       std::to_string(vocab));
                row.push_back(static_cast<std::int32_t>(v));
            }
            if (row.empty() || row.size() > positions)
                raise_python(PyExc_ValueError, "a sequence must hold from 1 to " + std::to_string(positions) +
                                                   " token ids, not " + std::to_string(row.size()));
        }
        // given holds exactly n rows, so replacing the vector that run prepared keeps its indices
        // valid.
        return run(n, batch_size, normalize,
                   [&](std::vector<std::vector<std::int32_t>>& ids) { ids = std::move(given); });
    }

    // Reports the kernel in use, so a model opened with "auto" answers "avx2" or "portable".
    std::string kernel() const { return m_->model->uses_avx2() ? "avx2" : "portable"; }
    const std::string& folder() const { return m_->folder; }
    bool normalizes() const { return m_->normalize; }
    bool has_native_tokenizer() const { return m_->tokenizer != nullptr; }
    int vocab_size() const { return m_->model->config().vocab_size; }

private:
    // Fills n id sequences (without the GIL), then encodes them longest first in batches of similar
    // lengths; rows go back to input order.
    template <class Fill>
    py::array_t<float> run(std::size_t n, int batch_size, bool normalize, Fill&& fill) const {
        const std::size_t dim = static_cast<std::size_t>(dimension());
        // The array is created and its data pointer taken while the GIL is still held; the block
        // below writes through the bare pointer only.
        py::array_t<float> result({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(dim)});
        float* out = result.mutable_data();
        // The argument can only add normalisation: a model that normalises by itself does so even
        // when false is passed.
        const bool norm = normalize || m_->normalize;
        {
            py::gil_scoped_release release;
            std::vector<std::vector<std::int32_t>> ids(n);
            fill(ids);
            std::vector<std::size_t> order(n);
            std::iota(order.begin(), order.end(), std::size_t{0});
            // Lengths 3, 7, 5 give the order 1, 2, 0; with a batch size of 2 the batches are {1,
            // 2} and {0}. The stable sort keeps equal lengths in input order, so the grouping is
            // repeatable.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return ids[a].size() > ids[b].size(); });
            const std::size_t step = static_cast<std::size_t>(batch_size);
            for (std::size_t start = 0; start < n; start += step) {
                const std::size_t end = std::min(n, start + step);
                std::vector<const std::vector<std::int32_t>*> batch;
                std::vector<float*> rows;
                for (std::size_t j = start; j < end; ++j) {
                    batch.push_back(&ids[order[j]]);
                    // The row is addressed by input position, which undoes the sort: in that
                    // example the first sequence encoded writes to row 1.
                    rows.push_back(out + order[j] * dim);
                }
                m_->model->encode(batch, m_->pooling, norm, rows);
            }
        }
        return result;
    }

    // Sole owner of the model; the references returned by tokenizer() and folder() last only as
    // long as this object.
    std::unique_ptr<LoadedModel> m_;
    std::atomic<int> max_seq_length_{0};
};

}  // namespace

void bind_encoder(py::module_& m) {
    py::class_<Encoder>(m, "Encoder", "A BERT sentence encoder loaded from a sentence-transformer folder.")
        .def(py::init<const std::string&, const std::string&, bool>(), py::arg("folder"), py::arg("kernel") = "auto",
             py::arg("read_tokenizer") = true)
        .def("encode", &Encoder::encode, py::arg("texts"), py::arg("batch_size") = 32,
             py::arg("normalize") = false,
             "Embeddings of a sequence of texts as an (n, dimension) float32 matrix, in input order.")
        .def("encode_ids", &Encoder::encode_ids, py::arg("ids"), py::arg("batch_size") = 32,
             py::arg("normalize") = false,
             "Embeddings of sequences of token ids (framed and truncated already), in input order.")
        .def("tokenize", &Encoder::tokenize, py::arg("texts"), "Token ids of each text, framed and truncated.")
        .def_property_readonly("dimension", &Encoder::dimension)
        .def_property("max_seq_length", &Encoder::max_seq_length, &Encoder::set_max_seq_length)
        .def_property_readonly("kernel", &Encoder::kernel)
        .def_property_readonly("folder", &Encoder::folder)
        .def_property_readonly("normalizes", &Encoder::normalizes)
        .def_property_readonly("has_native_tokenizer", [](const Encoder& e) { return e.has_native_tokenizer(); })
        .def_property_readonly("vocab_size", [](const Encoder& e) { return e.vocab_size(); });
    // Lets Python ask before requesting kernel "avx2", which raises where this is false.
    m.def("cpu_has_avx2_fma", &cpu_has_avx2_fma);
}

}  // namespace kestrum::encoder
