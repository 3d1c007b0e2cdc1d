/*
 * Runs a BERT encoder on batches of token ids and pools the result into one vector per sequence.
 * MappedFile keeps the weight file in memory; the BertModel constructor looks up each tensor by
 * name and shape, packs the linear layers and, where alignment allows, reads the embeddings
 * straight from the mapping. encode joins the sequences without padding, sends them through the
 * layers using a few buffers in turn, then pools and optionally normalizes. Matrix products go
 * through the kernel chosen once at construction.
 */
#include "model.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

// Loops the compiler vectorises get an AVX2 clone, chosen when the module loads.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define KESTRUM_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KESTRUM_SIMD_CLONES
#endif

namespace kestrum::encoder {

// The descriptor is closed on each path, since a mapping stays valid without it. Failures are
// thrown as system_error with the path, which map_safetensors rewords.
MappedFile::MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), path);
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of 0, so an empty file is not mapped and its size of 0 is left for the
    // caller to judge.
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), path);
        }
        data_ = static_cast<const unsigned char*>(p);
    }
    ::close(fd);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

namespace {

// Tries the plain name first, then the one with "bert." in front, as checkpoints saved from a
// larger model carry that prefix. The result refers into the lookup table and must not outlive it.
// Errors are invalid_argument, which load_model_folder catches.
const TensorView& find_tensor(const TensorLookup& tensors, const std::string& name,
                              std::initializer_list<std::int64_t> shape) {
    auto it = tensors.find(name);
    if (it == tensors.end()) it = tensors.find("bert." + name);
    if (it == tensors.end()) throw std::invalid_argument("the weights have no tensor '" + name + "'");
    const TensorView& t = it->second;
    if (t.dtype != "F32")
        throw std::invalid_argument("tensor '" + name + "' is " + t.dtype + "; only F32 weights are supported");
    // With both ends given, std::equal also compares the number of dimensions, so [384, 1] doesn't
    // pass for [384].
    if (!std::equal(t.shape.begin(), t.shape.end(), shape.begin(), shape.end())) {
        std::string want, got;
        for (auto d : shape) want += (want.empty() ? "" : ", ") + std::to_string(d);
        for (auto d : t.shape) got += (got.empty() ? "" : ", ") + std::to_string(d);
        throw std::invalid_argument("tensor '" + name + "' has shape [" + got + "], expected [" + want + "]");
    }
    return t;
}

// LayerNorm parameters are stored as weight/bias, in old checkpoints as gamma/beta.
const TensorView& find_norm(const TensorLookup& tensors, const std::string& base, bool scale, int h) {
    const std::string modern = base + (scale ? ".weight" : ".bias");
    const std::string old = base + (scale ? ".gamma" : ".beta");
    // The old name is used when it is there, with or without the prefix. Otherwise the modern name
    // is looked up, so an error message for a missing tensor shows that one.
    if (tensors.count(old) || tensors.count("bert." + old)) return find_tensor(tensors, old, {h});
    return find_tensor(tensors, modern, {h});
}

// memcpy works from any address, whereas reading the mapping through a float pointer needs an
// aligned one.
std::vector<float> copy_floats(const TensorView& t) {
    std::vector<float> v(t.bytes / sizeof(float));
    std::memcpy(v.data(), t.data, v.size() * sizeof(float));
    return v;
}

}  // namespace

// Everything encode needs is prepared here, so later calls only read the members. weights_ has to
// be kept because the embedding pointers may lead into the mapping.
BertModel::BertModel(BertConfig config, std::shared_ptr<MappedFile> weights, const TensorLookup& tensors, bool avx2)
    : cfg_(config), weights_(std::move(weights)), gemm_(avx2 ? &gemm_avx2 : &gemm_portable) {
    const int h = cfg_.hidden, in = cfg_.intermediate;
    // Heads split the hidden size evenly, as attention computes hidden / heads; 384 with 12 heads
    // gives 32, while 384 with 10 is refused.
    if (h <= 0 || cfg_.heads <= 0 || h % cfg_.heads != 0 || cfg_.layers <= 0 || in <= 0)
        throw std::invalid_argument("the model configuration has inconsistent sizes");
    const TensorView& word = find_tensor(tensors, "embeddings.word_embeddings.weight", {cfg_.vocab_size, h});
    const TensorView& pos = find_tensor(tensors, "embeddings.position_embeddings.weight", {cfg_.max_positions, h});
    const TensorView& type = find_tensor(tensors, "embeddings.token_type_embeddings.weight", {cfg_.type_vocab, h});
    // The data starts after a JSON header of any length, so its address need not be a multiple of
    // 4: a header of 101 bytes puts it at offset 109. If one of the three tables is misaligned,
    // all three are copied.
    const bool aligned = reinterpret_cast<std::uintptr_t>(word.data) % alignof(float) == 0 &&
                         reinterpret_cast<std::uintptr_t>(pos.data) % alignof(float) == 0 &&
                         reinterpret_cast<std::uintptr_t>(type.data) % alignof(float) == 0;
    if (aligned) {
        word_ = reinterpret_cast<const float*>(word.data);
        position_ = reinterpret_cast<const float*>(pos.data);
        token_type_ = reinterpret_cast<const float*>(type.data);
    } else {
        const std::size_t nw = word.bytes / 4, np = pos.bytes / 4, nt = type.bytes / 4;
        // Sized once for the three tables before pointers are taken, because a later resize could
        // move the storage under them.
        owned_embeddings_.resize(nw + np + nt);
        std::memcpy(owned_embeddings_.data(), word.data, word.bytes);
        std::memcpy(owned_embeddings_.data() + nw, pos.data, pos.bytes);
        std::memcpy(owned_embeddings_.data() + nw + np, type.data, type.bytes);
        word_ = owned_embeddings_.data();
        position_ = word_ + nw;
        token_type_ = position_ + np;
    }
    emb_ln_g_ = copy_floats(find_norm(tensors, "embeddings.LayerNorm", true, h));
    emb_ln_b_ = copy_floats(find_norm(tensors, "embeddings.LayerNorm", false, h));

    for (int l = 0; l < cfg_.layers; ++l) {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        Layer layer;
        // Query, key and value in one product of 3h outputs.
        std::vector<float> w(static_cast<std::size_t>(3) * h * h), b(static_cast<std::size_t>(3) * h);
        const char* parts[3] = {"query", "key", "value"};
        // Weights hold one row per output, so stacking the three matrices row by row makes outputs
        // 0 to h-1 the queries, h to 2h-1 the keys and 2h to 3h-1 the values. attention relies on
        // this order.
        for (int q = 0; q < 3; ++q) {
            const std::string base = p + "attention.self." + parts[q];
            const TensorView& tw = find_tensor(tensors, base + ".weight", {h, h});
            const TensorView& tb = find_tensor(tensors, base + ".bias", {h});
            std::memcpy(w.data() + static_cast<std::size_t>(q) * h * h, tw.data, tw.bytes);
            std::memcpy(b.data() + static_cast<std::size_t>(q) * h, tb.data, tb.bytes);
        }
        layer.qkv = pack_linear(w.data(), b.data(), 3 * h, h);
        // pack_linear makes its own copy, so the two temporaries can go when the lambda returns.
        auto linear = [&](const std::string& base, int n, int k) {
            std::vector<float> tw = copy_floats(find_tensor(tensors, base + ".weight", {n, k}));
            std::vector<float> tb = copy_floats(find_tensor(tensors, base + ".bias", {n}));
            return pack_linear(tw.data(), tb.data(), n, k);
        };
        layer.attn_out = linear(p + "attention.output.dense", h, h);
        layer.ffn_in = linear(p + "intermediate.dense", in, h);
        layer.ffn_out = linear(p + "output.dense", h, in);
        layer.ln1_g = copy_floats(find_norm(tensors, p + "attention.output.LayerNorm", true, h));
        layer.ln1_b = copy_floats(find_norm(tensors, p + "attention.output.LayerNorm", false, h));
        layer.ln2_g = copy_floats(find_norm(tensors, p + "output.LayerNorm", true, h));
        layer.ln2_b = copy_floats(find_norm(tensors, p + "output.LayerNorm", false, h));
        layers_.push_back(std::move(layer));
    }
}

namespace {

// LayerNorm of m rows of h floats in place. Sums run in eight lanes (vectorised), the lanes added
// in double.
KESTRUM_SIMD_CLONES
void layer_norm_rows(float* x, int m, int h, const float* g, const float* b, float eps) {
    constexpr int kLanes = 8;
    for (int i = 0; i < m; ++i) {
        float* r = x + static_cast<std::size_t>(i) * h;
        float lane[kLanes] = {};
        int j = 0;
        // Whole groups of eight go to the lanes and the rest straight into the double sum: for h =
        // 20 the lanes take 16 values and the last loop adds 4.
        for (; j + kLanes <= h; j += kLanes)
            for (int l = 0; l < kLanes; ++l) lane[l] += r[j + l];
        double sum = 0.0;
        for (int l = 0; l < kLanes; ++l) sum += lane[l];
        for (; j < h; ++j) sum += r[j];
        const float mu = static_cast<float>(sum / h);
        float sq[kLanes] = {};
        // Variance needs the finished mean, hence a second pass over the row with the same split.
        j = 0;
        for (; j + kLanes <= h; j += kLanes)
            for (int l = 0; l < kLanes; ++l) {
                const float d = r[j + l] - mu;
                sq[l] += d * d;
            }
        double var = 0.0;
        for (int l = 0; l < kLanes; ++l) var += sq[l];
        for (; j < h; ++j) var += static_cast<double>(r[j] - mu) * (r[j] - mu);
        var /= h;
        // eps sits inside the root: a row of equal values has variance 0, and a positive eps keeps
        // inv finite, so the row becomes just the bias b.
        const float inv = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(eps)));
        for (j = 0; j < h; ++j) r[j] = (r[j] - mu) * inv * g[j] + b[j];
    }
}

}  // namespace

void BertModel::layer_norm(float* x, int m, const std::vector<float>& g, const std::vector<float>& b) const {
    layer_norm_rows(x, m, cfg_.hidden, g.data(), b.data(), cfg_.layer_norm_eps);
}

namespace {

// Self-attention of one sequence (rows of qkv: queries, keys, values of all heads), unpadded. The
// keys of a head are transposed first, so the scores of one query are independent sums over the
// head's dimensions that vectorise across keys.
KESTRUM_SIMD_CLONES
void attention(const float* qkv, int len, int hidden, int heads, float* ctx, std::vector<float>& scratch) {
    const int dh = hidden / heads;
    const int ld = 3 * hidden;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const std::size_t n = static_cast<std::size_t>(len);
    // Holds one row of scores followed by the transposed keys. The caller passes the same vector
    // for each sequence and layer, so memory is allocated again only when a longer sequence
    // arrives.
    scratch.resize(n + static_cast<std::size_t>(dh) * n);
    float* scores = scratch.data();
    float* kt = scores + n;  // dh × len
    for (int hd = 0; hd < heads; ++hd) {
        // A row of qkv is 3 * hidden floats, so the three pointers differ by hidden and move on by
        // dh for each head.
        const float* q = qkv + hd * dh;
        const float* k = qkv + hidden + hd * dh;
        const float* v = qkv + 2 * hidden + hd * dh;
        for (int j = 0; j < len; ++j)
            for (int d = 0; d < dh; ++d) kt[static_cast<std::size_t>(d) * n + j] = k[static_cast<std::size_t>(j) * ld + d];
        for (int i = 0; i < len; ++i) {
            const float* qi = q + static_cast<std::size_t>(i) * ld;
            for (int j = 0; j < len; ++j) scores[j] = 0.0f;
            for (int d = 0; d < dh; ++d) {
                const float qd = qi[d];
                const float* row = kt + static_cast<std::size_t>(d) * n;
                for (int j = 0; j < len; ++j) scores[j] += qd * row[j];
            }
            // Subtracting the largest score before exp changes no weight but avoids overflow,
            // which exp(100) would cause in a float. Scores 100 and 98 become 1 and 0.135, giving
            // weights of about 0.88 and 0.12. The largest term is 1, so total is never near zero.
            float top = -INFINITY;
            for (int j = 0; j < len; ++j) {
                scores[j] *= scale;
                top = std::max(top, scores[j]);
            }
            float total = 0.0f;
            for (int j = 0; j < len; ++j) {
                scores[j] = std::exp(scores[j] - top);
                total += scores[j];
            }
            const float inv = 1.0f / total;
            // Each head fills its own dh columns of the output row, so the heads end up side by
            // side and need no joining step.
            float* out = ctx + static_cast<std::size_t>(i) * hidden + hd * dh;
            for (int d = 0; d < dh; ++d) out[d] = 0.0f;
            for (int j = 0; j < len; ++j) {
                const float p = scores[j] * inv;
                const float* vj = v + static_cast<std::size_t>(j) * ld;
                for (int d = 0; d < dh; ++d) out[d] += p * vj[d];
            }
        }
    }
}

}  // namespace

// The caller must ensure that ids are inside the vocabulary, that no sequence is longer than the
// position table, and that each out pointer has room for hidden times the number of pooling modes.
// None of this is tested here. The working buffers belong to the call.
void BertModel::encode(const std::vector<const std::vector<std::int32_t>*>& batch, const Pooling& pooling,
                       bool normalize, const std::vector<float*>& out) const {
    const int h = cfg_.hidden, in = cfg_.intermediate;
    // Sequence s occupies rows offsets[s] to offsets[s + 1] - 1 of the shared buffers: lengths 3
    // and 5 give 0, 3, 8 and m = 8.
    std::vector<int> offsets{0};
    for (const auto* ids : batch) offsets.push_back(offsets.back() + static_cast<int>(ids->size()));
    const int m = offsets.back();
    // A batch without a single token returns here and leaves the out buffers untouched.
    if (m == 0) return;
    const std::size_t rows = static_cast<std::size_t>(m);
    AlignedFloats x = aligned_floats(rows * h, false), t = aligned_floats(rows * h, false);
    AlignedFloats ctx = aligned_floats(rows * h, false);
    AlignedFloats qkv = aligned_floats(rows * 3 * h, false), mid = aligned_floats(rows * in, false);

    for (std::size_t s = 0; s < batch.size(); ++s) {
        const auto& ids = *batch[s];
        for (std::size_t p = 0; p < ids.size(); ++p) {
            float* r = x.get() + (static_cast<std::size_t>(offsets[s]) + p) * h;
            const float* we = word_ + static_cast<std::size_t>(ids[p]) * h;
            // Positions restart at 0 for each sequence, whatever its place in the joined buffer.
            const float* pe = position_ + p * h;
            // The first row of the token type table is added for each token, so the input counts
            // as a single segment.
            for (int j = 0; j < h; ++j) r[j] = we[j] + pe[j] + token_type_[j];
        }
    }
    layer_norm(x.get(), m, emb_ln_g_, emb_ln_b_);

    std::vector<float> scores;
    // The AVX2 version is used only for a head size that is a multiple of 8, such as 384 / 12 =
    // 32; other sizes take the general attention above.
    const bool avx2_attention = uses_avx2() && (h / cfg_.heads) % 8 == 0;
    for (const Layer& layer : layers_) {
        // Linear layers treat the rows of the whole batch alike and run in one product. Only
        // attention has to be kept within a sequence, which the loop over s does.
        gemm_(x.get(), m, h, layer.qkv, qkv.get(), 3 * h, Epilogue::kBias, nullptr, 0);
        for (std::size_t s = 0; s < batch.size(); ++s) {
            const std::size_t o = static_cast<std::size_t>(offsets[s]);
            const int len = offsets[s + 1] - offsets[s];
            if (avx2_attention) {
                scores.resize(static_cast<std::size_t>(len) + 8);
                attention_avx2(qkv.get() + o * 3 * h, len, h, cfg_.heads, ctx.get() + o * h, scores.data());
            } else {
                attention(qkv.get() + o * 3 * h, len, h, cfg_.heads, ctx.get() + o * h, scores);
            }
        }
        // The result goes to t because x is still needed as the residual. After normalization t is
        // the input of the feed-forward part.
        gemm_(ctx.get(), m, h, layer.attn_out, t.get(), h, Epilogue::kBiasResidual, x.get(), h);
        layer_norm(t.get(), m, layer.ln1_g, layer.ln1_b);
        gemm_(t.get(), m, h, layer.ffn_in, mid.get(), in, Epilogue::kBiasGelu, nullptr, 0);
        // Now t supplies the residual and x may be overwritten, so x holds the layer's output and
        // the next layer starts from it.
        gemm_(mid.get(), m, in, layer.ffn_out, x.get(), h, Epilogue::kBiasResidual, t.get(), h);
        layer_norm(x.get(), m, layer.ln2_g, layer.ln2_b);
    }

    const int modes = pooling.modes();
    const std::size_t dim = static_cast<std::size_t>(h) * modes;
    for (std::size_t s = 0; s < batch.size(); ++s) {
        const int len = offsets[s + 1] - offsets[s];
        const float* base = x.get() + static_cast<std::size_t>(offsets[s]) * h;
        float* o = out[s];
        // Selected modes are written one after the other in the fixed order cls, max, mean,
        // mean_sqrt_len. With h = 384 and cls plus mean chosen, cls fills 0 to 383 and mean 384 to
        // 767.
        int slot = 0;
        if (pooling.cls) {
            std::copy(base, base + h, o + slot++ * h);
        }
        if (pooling.max) {
            float* d = o + slot++ * h;
            // Starts from the first token instead of zeros, so a column whose values are all
            // negative keeps its true maximum.
            std::copy(base, base + h, d);
            for (int p = 1; p < len; ++p)
                for (int j = 0; j < h; ++j) d[j] = std::max(d[j], base[static_cast<std::size_t>(p) * h + j]);
        }
        if (pooling.mean || pooling.mean_sqrt_len) {
            // Both mean modes divide the same sum, one by the length and the other by its square
            // root: for 4 tokens by 4 and by 2. Without padding, len is the number of real tokens.
            std::vector<float> sum(static_cast<std::size_t>(h), 0.0f);
            for (int p = 0; p < len; ++p)
                for (int j = 0; j < h; ++j) sum[j] += base[static_cast<std::size_t>(p) * h + j];
            if (pooling.mean) {
                const float count = std::max(static_cast<float>(len), 1e-9f);
                float* d = o + slot++ * h;
                for (int j = 0; j < h; ++j) d[j] = sum[j] / count;
            }
            if (pooling.mean_sqrt_len) {
                const float root = std::sqrt(static_cast<float>(len));
                float* d = o + slot++ * h;
                for (int j = 0; j < h; ++j) d[j] = sum[j] / root;
            }
        }
        if (normalize) {
            // The norm is taken over the joined vector, not per mode, and summed in double to
            // limit rounding. A vector (3, 4) has norm 5 and becomes (0.6, 0.8).
            double sq = 0.0;
            for (std::size_t j = 0; j < dim; ++j) sq += static_cast<double>(o[j]) * o[j];
            // The small floor keeps an all-zero vector at zero instead of dividing 0 by 0.
            const float norm = std::max(static_cast<float>(std::sqrt(sq)), 1e-12f);
            for (std::size_t j = 0; j < dim; ++j) o[j] /= norm;
        }
    }
}

}  // namespace kestrum::encoder
