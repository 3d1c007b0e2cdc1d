#pragma once
// The BERT encoder's forward pass over memory-mapped safetensors weights, with sentence pooling.
// Immutable once loaded: any number of threads may run it, each with buffers of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels.hpp"

namespace kestrum::encoder {

// A read-only memory mapping of a whole file.
class MappedFile {
public:
    explicit MappedFile(const std::string& path);  // throws std::system_error
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

struct TensorView {
    std::string dtype;
    std::vector<std::int64_t> shape;
    const unsigned char* data = nullptr;
    std::size_t bytes = 0;
};

struct BertConfig {
    int vocab_size = 0;
    int hidden = 0;
    int layers = 0;
    int heads = 0;
    int intermediate = 0;
    int max_positions = 0;
    int type_vocab = 0;
    float layer_norm_eps = 1e-12f;
};

struct Pooling {
    bool cls = false;
    bool max = false;
    bool mean = false;
    bool mean_sqrt_len = false;
    int modes() const { return int(cls) + int(max) + int(mean) + int(mean_sqrt_len); }
};

// Looks a tensor up by its name (with or without the "bert." prefix); throws std::invalid_argument
// naming a missing tensor or one of the wrong type or shape.
using TensorLookup = std::unordered_map<std::string, TensorView>;

class BertModel {
public:
    BertModel(BertConfig config, std::shared_ptr<MappedFile> weights, const TensorLookup& tensors, bool avx2);

    const BertConfig& config() const { return cfg_; }
    bool uses_avx2() const { return gemm_ == &gemm_avx2; }

    // Encodes sequences of token ids (each framed already) into out: one row of
    // hidden × pooling.modes() floats per sequence, L2-normalised when `normalize`.
    void encode(const std::vector<const std::vector<std::int32_t>*>& batch, const Pooling& pooling, bool normalize,
                const std::vector<float*>& out) const;

private:
    struct Layer {
        PackedLinear qkv, attn_out, ffn_in, ffn_out;
        std::vector<float> ln1_g, ln1_b, ln2_g, ln2_b;
    };
    void layer_norm(float* x, int m, const std::vector<float>& g, const std::vector<float>& b) const;

    BertConfig cfg_;
    std::shared_ptr<MappedFile> weights_;
    std::vector<float> owned_embeddings_;  // only when the mapped ones are not float-aligned
    const float* word_ = nullptr;
    const float* position_ = nullptr;
    const float* token_type_ = nullptr;
    std::vector<float> emb_ln_g_, emb_ln_b_;
    std::vector<Layer> layers_;
    GemmFn gemm_ = &gemm_portable;
};

}  // namespace kestrum::encoder
