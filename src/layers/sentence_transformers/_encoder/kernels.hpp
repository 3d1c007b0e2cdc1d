#pragma once
// Dense layers over weights packed once at load: y = x · Wᵀ + b with a fused epilogue (GELU or a
// residual sum). An AVX2/FMA kernel is chosen at run time where the processor has it; the portable
// kernel works on the same packed layout everywhere else.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kestrum::encoder {

inline constexpr int kPanelWidth = 16;  // output columns per packed panel

struct FreeDeleter {
    void operator()(float* p) const noexcept { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], FreeDeleter>;
// 64-byte aligned floats. Weights are zeroed and, when large, put on 2 MiB pages where the system
// grants them; scratch buffers (weights false) are neither: every element is written before use.
AlignedFloats aligned_floats(std::size_t count, bool weights = true);

struct PackedLinear {
    int n = 0;  // outputs
    int k = 0;  // inputs
    // Panel p holds, for each input kk, the 16 weights of outputs p*16 .. p*16+15 (zero past n).
    AlignedFloats panels;
    std::vector<float> bias;  // n rounded up to 16, zero past n
};

// `w` is row-major n × k (one row per output, as stored by the checkpoint); `b` has n entries.
PackedLinear pack_linear(const float* w, const float* b, int n, int k);

enum class Epilogue { kBias, kBiasGelu, kBiasResidual };

// y[i][j] = epilogue(sum_kk x[i][kk] w[j][kk] + b[j]) for i < m, j < n; the residual form adds
// res[i][j]. Rows of x, y and res are ldx, ldy and ldr floats apart.
using GemmFn = void (*)(const float* x, int m, int ldx, const PackedLinear& w, float* y, int ldy, Epilogue ep,
                        const float* res, int ldr);

void gemm_portable(const float* x, int m, int ldx, const PackedLinear& w, float* y, int ldy, Epilogue ep,
                   const float* res, int ldr);
void gemm_avx2(const float* x, int m, int ldx, const PackedLinear& w, float* y, int ldy, Epilogue ep,
               const float* res, int ldr);
bool cpu_has_avx2_fma();

// Self-attention of one sequence of `len` rows of qkv (queries, keys and values of all heads, 3 ×
// hidden floats a row) into ctx (hidden floats a row), with AVX2/FMA; head sizes that are multiples
// of 8 only. `scratch` holds at least len + 8 floats.
void attention_avx2(const float* qkv, int len, int hidden, int heads, float* ctx, float* scratch);

}  // namespace kestrum::encoder
