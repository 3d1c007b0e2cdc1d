// The AVX2/FMA dense-layer kernel: 6 rows × 16 outputs of accumulators per step, the packed panel
// (16 weights per input) streamed once per block of rows, inputs blocked so a panel stays in L1.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "kernels.hpp"

// Enables the instructions function by function, so the file needs no global AVX2 flag. Each
// function that uses these intrinsics must carry it, helpers included, or the compiler refuses to
// inline them.
#define KESTRUM_AVX2 __attribute__((target("avx2,fma")))

namespace kestrum::encoder {

// Built without KESTRUM_AVX2 so that it can run on processors lacking those instructions. Both
// features are required: the kernels mix FMA with AVX2 integer and permute operations.
bool cpu_has_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

// erf on [0, 4) as eight degree-8 polynomials in t = |z| - (0.25 + 0.5 i), i = floor(2 |z|), fitted
// in double precision (error below 1e-7); erf is 1 in single precision from 4 on.
alignas(32) const float kErf[9][8] = {
    {2.763263902e-01f, 7.111556337e-01f, 9.229001283e-01f, 9.866716712e-01f, 9.985372834e-01f, 9.998993781e-01f, 9.999956972e-01f, 9.999998863e-01f},
    {1.060014128e+00f, 6.429310713e-01f, 2.365211220e-01f, 5.277499545e-02f, 7.142319215e-03f, 5.862772866e-04f, 2.918901172e-05f, 8.814288502e-07f},
    {-2.650035297e-01f, -4.821983021e-01f, -2.956514042e-01f, -9.235624223e-02f, -1.607021778e-02f, -1.612262511e-03f, -9.486432942e-05f, -3.305366785e-06f},
    {-3.091704952e-01f, 2.678835053e-02f, 1.675358903e-01f, 9.015738693e-02f, 2.172451249e-02f, 2.760380299e-03f, 1.958126298e-04f, 7.970327958e-06f},
    {1.269805142e-01f, 1.506870018e-01f, -6.159254450e-03f, -4.810229227e-02f, -1.908338648e-02f, -3.258103203e-03f, -2.865697295e-04f, -1.384173920e-05f},
    {8.003626588e-02f, -5.321708910e-02f, -4.718655398e-02f, 6.618473110e-03f, 1.066005949e-02f, 2.756290992e-03f, 3.136288507e-04f, 1.833005400e-05f},
    {-4.051715876e-02f, -2.687397682e-02f, 2.129455486e-02f, 8.966748298e-03f, -2.904232846e-03f, -1.657796016e-03f, -2.635107864e-04f, -1.925042035e-05f},
    {-1.580337050e-02f, 1.788549518e-02f, 3.745110624e-03f, -5.933099318e-03f, -7.215270154e-04f, 6.358153912e-04f, 1.735965098e-04f, 1.714477617e-05f},
    {9.410909421e-03f, 2.329174867e-03f, -5.574546325e-03f, 6.619709429e-04f, 9.973414036e-04f, -8.043666242e-05f, -8.198118835e-05f, -1.153583295e-05f},
};

// erf is odd, so the work is done on |z| and the sign is put back at the end. Row p of kErf holds
// the coefficients of t^p, one column per interval. For z = -1.3: idx = 2, center = 1.25, t =
// 0.05, and column 2 gives about 0.9340, returned as -0.9340.
KESTRUM_AVX2 inline __m256 erf8(__m256 z) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 a = _mm256_andnot_ps(sign, z);
    const __m256 big = _mm256_cmp_ps(a, _mm256_set1_ps(4.0f), _CMP_GE_OQ);
    const __m256 ac = _mm256_min_ps(a, _mm256_set1_ps(3.999f));
    __m256i idx = _mm256_cvttps_epi32(_mm256_mul_ps(ac, _mm256_set1_ps(2.0f)));
    idx = _mm256_min_epi32(_mm256_max_epi32(idx, _mm256_setzero_si256()), _mm256_set1_epi32(7));
    const __m256 center =
        _mm256_fmadd_ps(_mm256_cvtepi32_ps(idx), _mm256_set1_ps(0.5f), _mm256_set1_ps(0.25f));
    const __m256 t = _mm256_sub_ps(ac, center);
    // The permute serves as an eight-entry table lookup: each lane picks the coefficient of its
    // own interval, and Horner's rule runs from t^8 down to the constant.
    __m256 r = _mm256_permutevar8x32_ps(_mm256_load_ps(kErf[8]), idx);
    for (int p = 7; p >= 0; --p) r = _mm256_fmadd_ps(r, t, _mm256_permutevar8x32_ps(_mm256_load_ps(kErf[p]), idx));
    // Rounding near the top intervals could otherwise leave a value slightly above 1.
    r = _mm256_min_ps(r, one);
    r = _mm256_blendv_ps(r, one, big);
    return _mm256_or_ps(r, _mm256_and_ps(z, sign));
}

// The exact GELU, 0.5 v (1 + erf(v / √2)), not the tanh approximation. For v = 1, erf(0.7071) is
// about 0.6827 and the result about 0.8413.
KESTRUM_AVX2 inline __m256 gelu8(__m256 v) {
    const __m256 e = erf8(_mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752440f)));
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}


// Adds the bias and applies the epilogue to one row's 16 sums; `prev` (nullable) holds partial sums
// of earlier input blocks, `res` (nullable) the residual row.
KESTRUM_AVX2 inline void finish(__m256& c0, __m256& c1, const float* prev, bool last, Epilogue ep,
                                const float* bias, const float* res) {
    // Partial sums are added before anything else, because GELU must see the complete sum over all
    // inputs.
    if (prev) {
        c0 = _mm256_add_ps(c0, _mm256_loadu_ps(prev));
        c1 = _mm256_add_ps(c1, _mm256_loadu_ps(prev + 8));
    }
    // Earlier input blocks leave bare sums in y; bias and epilogue are applied once, with the last
    // block.
    if (!last) return;
    // Sixteen bias floats are read even for a narrow final panel, which relies on the bias being
    // padded to a multiple of 16.
    c0 = _mm256_add_ps(c0, _mm256_loadu_ps(bias));
    c1 = _mm256_add_ps(c1, _mm256_loadu_ps(bias + 8));
    if (ep == Epilogue::kBiasGelu) {
        c0 = gelu8(c0);
        c1 = gelu8(c1);
    } else if (ep == Epilogue::kBiasResidual) {
        // The residual form reads res without a check, so the caller must supply it with
        // kBiasResidual.
        c0 = _mm256_add_ps(c0, _mm256_loadu_ps(res));
        c1 = _mm256_add_ps(c1, _mm256_loadu_ps(res + 8));
    }
}

// R rows × P panels (16 outputs each) of sums over kc inputs. Each output is one chain of FMAs in
// input order, whatever R and P, so a row's result does not depend on the block it falls in. Blocks
// of one or two rows take several panels at once: enough independent chains to hide the latency.
template <int R, int P>
KESTRUM_AVX2 void micro(const float* x, int ldx, const float* panel, std::size_t panel_stride, const float* next,
                        int kc, float* y, int ldy, bool accumulate, bool last, Epilogue ep, const float* bias,
                        const float* res, int ldr, int cols) {
    // With R = 6 and P = 1 this is 12 accumulators; two weight vectors and one broadcast input
    // bring it to 15 of the 16 vector registers. A seventh row would spill.
    __m256 c[P][2][R];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) c[p][0][r] = c[p][1][r] = _mm256_setzero_ps();
    for (int kk = 0; kk < kc; ++kk) {
        __m256 b[P][2];
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) {
            // Aligned loads work because the panels start on a 64-byte boundary and each step of
            // 16 floats is 64 bytes.
            b[p][0] = _mm256_load_ps(panel + p * panel_stride + kk * kPanelWidth);
            b[p][1] = _mm256_load_ps(panel + p * panel_stride + kk * kPanelWidth + 8);
        }
        // Few rows leave the kernel waiting on memory: fetch the next panel meanwhile.
        _mm_prefetch(reinterpret_cast<const char*>(next + kk * kPanelWidth), _MM_HINT_T1);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            // One input value is spread over a whole vector and multiplied by that input's weights
            // for 16 outputs, so no horizontal sums are needed.
            const __m256 a = _mm256_broadcast_ss(x + static_cast<std::ptrdiff_t>(r) * ldx + kk);
#pragma GCC unroll 4
            for (int p = 0; p < P; ++p) {
                c[p][0][r] = _mm256_fmadd_ps(a, b[p][0], c[p][0][r]);
                c[p][1][r] = _mm256_fmadd_ps(a, b[p][1], c[p][1][r]);
            }
        }
    }
    // The sums leave the registers once, here: an accumulator indexed by a run-time row in the
    // epilogue would make the compiler keep all of them in memory through the loop above.
    alignas(32) float acc[R][P * kPanelWidth];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            _mm256_store_ps(acc[r] + p * kPanelWidth, c[p][0][r]);
            _mm256_store_ps(acc[r] + p * kPanelWidth + 8, c[p][1][r]);
        }
    for (int r = 0; r < R; ++r) {
        for (int p = 0; p < P && p * kPanelWidth < cols; ++p) {
            const int j = p * kPanelWidth;
            // With cols = 40 and P = 3 the widths are 16, 16 and 8; only the last takes the
            // buffered path below.
            const int width = std::min(kPanelWidth, cols - j);
            __m256 s0 = _mm256_load_ps(acc[r] + j);
            __m256 s1 = _mm256_load_ps(acc[r] + j + 8);
            float* yr = y + static_cast<std::ptrdiff_t>(r) * ldy + j;
            // The residual is passed on only for the last input block, so it is added once.
            const float* rr =
                (last && ep == Epilogue::kBiasResidual) ? res + static_cast<std::ptrdiff_t>(r) * ldr + j : nullptr;
            if (width == kPanelWidth) {
                finish(s0, s1, accumulate ? yr : nullptr, last, ep, bias + j, rr);
                _mm256_storeu_ps(yr, s0);
                _mm256_storeu_ps(yr + 8, s1);
            } else {
                // A narrow panel goes through 16-float buffers, so finish can work at full width
                // while y and res are touched only inside the row. Loading or storing 16 floats
                // directly could run into the next row or past the end of the buffer.
                alignas(32) float prev[kPanelWidth] = {}, rt[kPanelWidth] = {}, out[kPanelWidth];
                for (int q = 0; q < width; ++q) {
                    if (accumulate) prev[q] = yr[q];
                    if (rr) rt[q] = rr[q];
                }
                finish(s0, s1, accumulate ? prev : nullptr, last, ep, bias + j, rr ? rt : nullptr);
                _mm256_store_ps(out, s0);
                _mm256_store_ps(out + 8, s1);
                for (int q = 0; q < width; ++q) yr[q] = out[q];
            }
        }
    }
}

// Tied to the register count in micro and to the cases in run_block; a change here needs both to
// follow.
constexpr int kMicroRows = 6;
constexpr int kBlockK = 384;   // inputs per block: a 16-wide panel block is 24 KiB
// A multiple of kMicroRows, so only the final block of rows can leave a remainder.
constexpr int kBlockM = 96;    // rows per block: the x block stays in L2

// Arguments of one micro call. gemm_avx2 fills in the panel fields once per panel and resets x, y,
// res, bias and cols for each block of rows.
struct BlockArgs {
    const float* x;
    int ldx;
    const float* panel;
    std::size_t panel_stride;
    const float* next;
    int kc;
    float* y;
    int ldy;
    bool accumulate, last;
    Epilogue ep;
    const float* bias;
    const float* res;
    int ldr;
    int cols;
};

template <int R, int P>
KESTRUM_AVX2 inline void run(const BlockArgs& a) {
    micro<R, P>(a.x, a.ldx, a.panel, a.panel_stride, a.next, a.kc, a.y, a.ldy, a.accumulate, a.last, a.ep, a.bias,
                a.res, a.ldr, a.cols);
}

// A block of `rows` rows over `group` consecutive panels (group > 1 only for one or two rows).
KESTRUM_AVX2 void run_block(int rows, int group, const BlockArgs& a) {
    // Packs both numbers into one switch value; group is at most 4, so pairs cannot collide: (2,
    // 2) gives 18 and (1, 4) gives 12. The default is meant for (1, 4) alone, and any new pair
    // needs its own case or it would be computed as one row over four panels.
    switch (rows * 8 + group) {
        case 6 * 8 + 1: run<6, 1>(a); break;
        case 5 * 8 + 1: run<5, 1>(a); break;
        case 4 * 8 + 1: run<4, 1>(a); break;
        case 3 * 8 + 1: run<3, 1>(a); break;
        case 2 * 8 + 1: run<2, 1>(a); break;
        case 2 * 8 + 2: run<2, 2>(a); break;
        case 1 * 8 + 1: run<1, 1>(a); break;
        case 1 * 8 + 2: run<1, 2>(a); break;
        case 1 * 8 + 3: run<1, 3>(a); break;
        default: run<1, 4>(a); break;
    }
}

}  // namespace

// Loops over input blocks, then row blocks, then panels. y must not overlap x, since later panels
// read x again after earlier ones have written y. Nor may it share memory with res once k exceeds
// 384, because the first input block stores partial sums in y before the residual is read.
KESTRUM_AVX2 void gemm_avx2(const float* x, int m, int ldx, const PackedLinear& w, float* y, int ldy, Epilogue ep,
                            const float* res, int ldr) {
    const int k = w.k;
    const int panels = (w.n + kPanelWidth - 1) / kPanelWidth;
    const std::size_t stride = static_cast<std::size_t>(kPanelWidth) * k;
    // For k = 768 there are two passes: the first stores bare sums, the second adds to them and
    // applies the epilogue. With k up to 384 a single pass is both first and last.
    for (int k0 = 0; k0 < k; k0 += kBlockK) {
        const int kc = std::min(kBlockK, k - k0);
        const bool accumulate = k0 > 0;
        const bool last = k0 + kc >= k;
        for (int i0 = 0; i0 < m; i0 += kBlockM) {
            const int mc = std::min(kBlockM, m - i0);
            // For m = 100 the second block has mc = 4, so full = 0 and rem = 4; for m = 97 it has
            // one row, which goes over groups of four panels.
            const int full = mc / kMicroRows * kMicroRows;
            const int rem = mc - full;
            // One or two rows left: they go over two or four panels at a time.
            const int group = rem == 1 ? 4 : rem == 2 ? 2 : 1;
            for (int p = 0; p < panels; ++p) {
                const float* panel = w.panels.get() + static_cast<std::size_t>(p) * stride +
                                     static_cast<std::size_t>(k0) * kPanelWidth;
                // The last panel names itself as next, so the prefetch address stays within the
                // weights.
                BlockArgs a{nullptr, ldx, panel, stride, p + 1 < panels ? panel + stride : panel, kc, nullptr, ldy,
                            accumulate, last, ep, nullptr, nullptr, ldr, 0};
                const int j0 = p * kPanelWidth;
                for (int i = i0; i < i0 + full; i += kMicroRows) {
                    a.x = x + static_cast<std::size_t>(i) * ldx + k0;
                    a.y = y + static_cast<std::size_t>(i) * ldy + j0;
                    a.res = res ? res + static_cast<std::size_t>(i) * ldr + j0 : nullptr;
                    a.bias = w.bias.data() + j0;
                    a.cols = std::min(kPanelWidth, w.n - j0);
                    run_block(kMicroRows, 1, a);
                }
                // Waits until p closes a group or is the last panel. With one row left and six
                // panels, the calls come at p = 3 for panels 0 to 3 and at p = 5 for panels 4 and
                // 5.
                if (rem == 0 || ((p + 1) % group != 0 && p + 1 < panels)) continue;
                // The remainder rows over the panels of this group, the last of which is p.
                const int g0 = p - p % group;
                const int i = i0 + full;
                a.panel = w.panels.get() + static_cast<std::size_t>(g0) * stride + static_cast<std::size_t>(k0) * kPanelWidth;
                a.x = x + static_cast<std::size_t>(i) * ldx + k0;
                a.y = y + static_cast<std::size_t>(i) * ldy + g0 * kPanelWidth;
                a.res = res ? res + static_cast<std::size_t>(i) * ldr + g0 * kPanelWidth : nullptr;
                a.bias = w.bias.data() + g0 * kPanelWidth;
                // The final group may end in a narrow panel, so the width is cut to the outputs
                // that remain.
                a.cols = std::min((p - g0 + 1) * kPanelWidth, w.n - g0 * kPanelWidth);
                run_block(rem, p - g0 + 1, a);
            }
        }
    }
}

namespace {

// Folds eight lanes to four, two and then one by adding the upper half to the lower; hmax8 does
// the same with maxima.
KESTRUM_AVX2 inline float hsum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

KESTRUM_AVX2 inline float hmax8(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// exp for x <= 0 (softmax after subtracting the maximum): Cody–Waite reduction by ln 2 and a
// degree-6 polynomial, about 1 ulp; below -87 it returns about 1e-38 rather than 0.
KESTRUM_AVX2 inline __m256 exp8(__m256 x) {
    // At -87 the rounded exponent fx is -126, which gives the smallest normal exponent field, 1,
    // below. Anything lower would break the bit construction of 2^fx; the clamp also turns
    // -INFINITY into a finite input.
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts, a short binary fraction and a small correction, to keep the
    // remainder accurate. For x = -2, fx = -3 and the remainder is about 0.0794.
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    // Writes fx + 127 into the exponent bits to form 2^fx: -3 gives 124, that is 0.125. Times
    // exp(0.0794), about 1.0827, this yields 0.1353.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

}  // namespace

// For each head and row: scores against all keys, softmax, then the weighted sum of the values.
// With hidden = 384 and 12 heads, dh is 32 and a qkv row is 1152 floats: queries from 0, keys from
// 384, values from 768, with head 2 starting 64 floats into each part.
KESTRUM_AVX2 void attention_avx2(const float* qkv, int len, int hidden, int heads, float* ctx, float* scratch) {
    const int dh = hidden / heads;
    const int ld = 3 * hidden;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // len = 13 gives 16. Rounding up adds at most 7 scores, within the len + 8 floats asked of
    // scratch.
    const int padded = (len + 7) / 8 * 8;
    float* scores = scratch;
    for (int hd = 0; hd < heads; ++hd) {
        const float* q = qkv + hd * dh;
        const float* k = qkv + hidden + hd * dh;
        const float* v = qkv + 2 * hidden + hd * dh;
        for (int i = 0; i < len; ++i) {
            const float* qi = q + static_cast<std::size_t>(i) * ld;
            for (int j = 0; j < len; ++j) {
                const float* kj = k + static_cast<std::size_t>(j) * ld;
                // The first eight products start the sum and the loop goes on from 8, which is why
                // dh must be a nonzero multiple of 8.
                __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(qi), _mm256_loadu_ps(kj));
                for (int d = 8; d < dh; d += 8)
                    acc = _mm256_fmadd_ps(_mm256_loadu_ps(qi + d), _mm256_loadu_ps(kj + d), acc);
                scores[j] = hsum8(acc) * scale;
            }
            // Fills the last vector so that the loops below need no scalar tail; -INFINITY cannot
            // win the maximum.
            for (int j = len; j < padded; ++j) scores[j] = -INFINITY;
            __m256 top = _mm256_set1_ps(-INFINITY);
            for (int j = 0; j < padded; j += 8) top = _mm256_max_ps(top, _mm256_loadu_ps(scores + j));
            // Subtracting the maximum keeps the arguments at or below 0, as exp8 expects, and
            // makes the largest weight 1, so the total cannot vanish for finite scores.
            const __m256 mx = _mm256_set1_ps(hmax8(top));
            __m256 total = _mm256_setzero_ps();
            for (int j = 0; j < padded; j += 8) {
                // exp8 returns a tiny positive number for -INFINITY, so the padding lanes are
                // masked to an exact 0.
                const __m256 valid = _mm256_cmp_ps(_mm256_loadu_ps(scores + j), _mm256_set1_ps(-INFINITY), _CMP_NEQ_OQ);
                const __m256 e = _mm256_and_ps(exp8(_mm256_sub_ps(_mm256_loadu_ps(scores + j), mx)), valid);
                _mm256_storeu_ps(scores + j, e);
                total = _mm256_add_ps(total, e);
            }
            // The scaling is applied to the finished sums rather than to each weight. Scores 2 and
            // 0 give weights 1 and 0.1353 and inv of about 0.8808, so the effective shares are
            // 0.881 and 0.119.
            const float inv = 1.0f / hsum8(total);
            // Each head writes its own dh floats of row i, so together the heads fill the row
            // without overlap.
            float* out = ctx + static_cast<std::size_t>(i) * hidden + hd * dh;
            for (int d = 0; d < dh; d += 8) {
                __m256 acc = _mm256_setzero_ps();
                for (int j = 0; j < len; ++j)
                    acc = _mm256_fmadd_ps(_mm256_set1_ps(scores[j]), _mm256_loadu_ps(v + static_cast<std::size_t>(j) * ld + d), acc);
                _mm256_storeu_ps(out + d, _mm256_mul_ps(acc, _mm256_set1_ps(inv)));
            }
        }
    }
}

}  // namespace kestrum::encoder
