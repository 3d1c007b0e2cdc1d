/*
 * Stores weight matrices as panels of kPanelWidth outputs and multiplies rows of floats by them in
 * plain C++. pack_linear lays a matrix out in memory from aligned_floats, and gemm_portable walks
 * it panel by panel, handing up to four input rows at a time to block. The sums land in a small
 * accumulator, and bias, GELU or residual are applied on the way to the output. The packing layout
 * and the kernel's indexing must change together.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

#include "kernels.hpp"

namespace kestrum::encoder {

AlignedFloats aligned_floats(std::size_t count, bool weights) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    // Rounds up to whole 64-byte units, so the size is a multiple of the alignment: 100 floats are
    // 400 bytes and become 448.
    std::size_t bytes = ((count * sizeof(float)) + 63) / 64 * 64;
    if (bytes == 0) bytes = 64;
    const bool huge = weights && bytes >= kHuge / 2;
    if (huge) bytes = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = huge ? std::aligned_alloc(kHuge, bytes) : nullptr;
    if (p) {
        // Weights are streamed through once per call: large pages spare the TLB misses.
        ::madvise(p, bytes, MADV_HUGEPAGE);
    } else {
        p = std::aligned_alloc(64, bytes);
    }
    if (!p) throw std::bad_alloc();
    // Zeroed weights leave the unused columns of pack_linear's last panel at 0.
    if (weights) std::memset(p, 0, bytes);
    return AlignedFloats(static_cast<float*>(p));
}

PackedLinear pack_linear(const float* w, const float* b, int n, int k) {
    PackedLinear out;
    out.n = n;
    out.k = k;
    const int panels = (n + kPanelWidth - 1) / kPanelWidth;
    out.panels = aligned_floats(static_cast<std::size_t>(panels) * kPanelWidth * static_cast<std::size_t>(k));
    out.bias.assign(static_cast<std::size_t>(panels) * kPanelWidth, 0.0f);
    for (int j = 0; j < n; ++j) {
        const int p = j / kPanelWidth, c = j % kPanelWidth;
        // Input kk of output j goes to panel p, row kk, column c, so block reads a panel front to
        // back.
        float* dst = out.panels.get() + static_cast<std::size_t>(p) * kPanelWidth * k + c;
        const float* src = w + static_cast<std::size_t>(j) * k;
        for (int kk = 0; kk < k; ++kk) dst[static_cast<std::size_t>(kk) * kPanelWidth] = src[kk];
        out.bias[j] = b ? b[j] : 0.0f;
    }
    return out;
}

namespace {

inline float gelu(float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752440f)); }

constexpr int kRows = 4;

template <int R>
void block(const float* x, int ldx, const float* panel, int k, float (&acc)[kRows][kPanelWidth]) {
    // Rows from R on keep stale sums, so the caller may read the first R rows only.
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < kPanelWidth; ++j) acc[r][j] = 0.0f;
    for (int kk = 0; kk < k; ++kk) {
        const float* bp = panel + static_cast<std::size_t>(kk) * kPanelWidth;
        for (int r = 0; r < R; ++r) {
            const float a = x[static_cast<std::size_t>(r) * ldx + kk];
            for (int j = 0; j < kPanelWidth; ++j) acc[r][j] += a * bp[j];
        }
    }
}

}  // namespace

void gemm_portable(const float* x, int m, int ldx, const PackedLinear& w, float* y, int ldy, Epilogue ep,
                   const float* res, int ldr) {
    const int k = w.k;
    const int panels = (w.n + kPanelWidth - 1) / kPanelWidth;
    float acc[kRows][kPanelWidth];
    for (int p = 0; p < panels; ++p) {
        const float* panel = w.panels.get() + static_cast<std::size_t>(p) * kPanelWidth * k;
        const int j0 = p * kPanelWidth;
        // The last panel may be partly padding; its extra sums are computed but not copied out.
        const int cols = std::min(kPanelWidth, w.n - j0);
        // Ten input rows run as blocks of 4, 4 and 2.
        for (int i = 0; i < m; i += kRows) {
            const int rows = std::min(kRows, m - i);
            const float* xi = x + static_cast<std::size_t>(i) * ldx;
            switch (rows) {
                case 4: block<4>(xi, ldx, panel, k, acc); break;
                case 3: block<3>(xi, ldx, panel, k, acc); break;
                case 2: block<2>(xi, ldx, panel, k, acc); break;
                default: block<1>(xi, ldx, panel, k, acc); break;
            }
            for (int r = 0; r < rows; ++r) {
                // y must not overlap x, because x is read again for each later panel.
                float* yr = y + static_cast<std::size_t>(i + r) * ldy + j0;
                for (int c = 0; c < cols; ++c) {
                    float v = acc[r][c] + w.bias[j0 + c];
                    if (ep == Epilogue::kBiasGelu) {
                        v = gelu(v);
                    } else if (ep == Epilogue::kBiasResidual) {
                        v += res[static_cast<std::size_t>(i + r) * ldr + j0 + c];
                    }
                    yr[c] = v;
                }
            }
        }
    }
}

}  // namespace kestrum::encoder
