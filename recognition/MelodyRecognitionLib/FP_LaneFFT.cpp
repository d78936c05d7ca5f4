#include "FP_LaneFFT.h"

#include <cmath>
#include <new>
#include <stdexcept>

namespace {

constexpr std::align_val_t kWorkAlignment{64};

// The twiddle factors as the library computes them: the phase in double (its machine code
// multiplies by a reciprocal where its source divides, which for a power-of-two size is the same
// number), cosine and sine from one sincos() call, each rounded to float.
void kissTwiddles(int32_t points, std::vector<float>& re, std::vector<float>& im) {
  const double step = (1.0 / points) * -6.283185307179586;
  re.resize(static_cast<size_t>(points));
  im.resize(static_cast<size_t>(points));
  for (int32_t i = 0; i < points; ++i) {
    double sine, cosine;
    ::sincos(static_cast<double>(i) * step, &sine, &cosine);
    re[i] = static_cast<float>(cosine);
    im[i] = static_cast<float>(sine);
  }
}

// Those of the real transform's post-processing: phase -pi ((i + 1) / points + 1/2).
void kissSuperTwiddles(int32_t points, std::vector<float>& re, std::vector<float>& im) {
  const double inverse = 1.0 / points;
  re.resize(static_cast<size_t>(points / 2));
  im.resize(static_cast<size_t>(points / 2));
  for (int32_t i = 0; i < points / 2; ++i) {
    double sine, cosine;
    ::sincos((static_cast<double>(i + 1) * inverse + 0.5) * -3.141592653589793, &sine, &cosine);
    re[i] = static_cast<float>(cosine);
    im[i] = static_cast<float>(sine);
  }
}

bool isPowerOfTwo(int32_t n) {
  return n > 0 && (n & (n - 1)) == 0;
}

}  // namespace

void FP_LaneFFT::AlignedFree::operator()(float* p) const {
  ::operator delete[](p, kWorkAlignment);
}

FP_LaneFFT::FP_LaneFFT(int32_t fftSize, const FP_Kernels& kernels) : kernels_(kernels) {
  if (kernels.lanes <= 0 || kernels.laneMagnitudes == nullptr)
    throw std::invalid_argument("FP_LaneFFT: these kernels have no lane transform");
  if (!isPowerOfTwo(fftSize) || fftSize < 4 * kernels.lanes)
    throw std::invalid_argument("FP_LaneFFT: the size must be a power of two of 4 * lanes or more");
  const int32_t points = fftSize / 2;
  plan_.fftSize = fftSize;
  plan_.points = points;

  // Kiss FFT's factorisation of a power of two: fours while they divide, then a two. Its
  // recursion runs the first factor's butterflies last.
  FP_LanePlan::Stage outerFirst[FP_LanePlan::kMaxStages];
  int32_t count = 0;
  for (int32_t n = points, stride = 1; n > 1; ++count) {
    const int32_t radix = n % 4 == 0 ? 4 : 2;
    n /= radix;
    outerFirst[count] = FP_LanePlan::Stage{radix, n, stride};
    stride *= radix;
  }
  plan_.stageCount = count;
  for (int32_t i = 0; i < count; ++i) plan_.stages[i] = outerFirst[count - 1 - i];

  // Where the recursion copies input e: the digits of e, taken in the radices from the first
  // factor on, weight the sub-transform lengths.
  position_.resize(static_cast<size_t>(points));
  for (int32_t e = 0; e < points; ++e) {
    int32_t rest = e, at = 0;
    for (int32_t i = 0; i < count; ++i) {
      at += (rest % outerFirst[i].radix) * outerFirst[i].length;
      rest /= outerFirst[i].radix;
    }
    position_[static_cast<size_t>(e)] = at;
  }
  kissTwiddles(points, twiddleRe_, twiddleIm_);
  kissSuperTwiddles(points, superRe_, superIm_);
  plan_.position = position_.data();
  plan_.twiddleRe = twiddleRe_.data();
  plan_.twiddleIm = twiddleIm_.data();
  plan_.superRe = superRe_.data();
  plan_.superIm = superIm_.data();

  const size_t floats = FP_Kernels::workFloats(plan_, kernels.lanes);
  work_.reset(static_cast<float*>(::operator new[](floats * sizeof(float), kWorkAlignment)));
}

FP_LaneFFT::~FP_LaneFFT() = default;

void FP_LaneFFT::magnitudes(const float* const* in, int32_t count, const float* window,
                            float* const* out, int32_t first, int32_t bins) {
  if (count < 0 || count > lanes()) throw std::out_of_range("FP_LaneFFT: frames per call");
  if (first < 0 || bins < 0 || bins > plan_.points + 1 - first)
    throw std::out_of_range("FP_LaneFFT: bins outside 0 .. fftSize / 2");
  kernels_.laneMagnitudes(plan_, work_.get(), in, count, window, out, first, bins);
}

void FP_LaneFFT::spectrum(const float* const* in, int32_t count, float* const* out) {
  if (count < 0 || count > lanes()) throw std::out_of_range("FP_LaneFFT: frames per call");
  kernels_.laneSpectrum(plan_, work_.get(), in, count, out);
}
