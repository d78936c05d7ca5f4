#include "FP_LaneFFT.h"

#include <cmath>
#include <map>
#include <mutex>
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

struct FP_LaneFFT::Tables {
  explicit Tables(int32_t fftSize);
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  FP_LanePlan plan;
  std::vector<int32_t> position;
  std::vector<float> twiddleRe, twiddleIm, superRe, superIm;
};

FP_LaneFFT::Tables::Tables(int32_t fftSize) {
  const int32_t points = fftSize / 2;
  plan.fftSize = fftSize;
  plan.points = points;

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
  plan.stageCount = count;
  for (int32_t i = 0; i < count; ++i) plan.stages[i] = outerFirst[count - 1 - i];

  // Where the recursion copies input e: the digits of e, taken in the radices from the first
  // factor on, weight the sub-transform lengths.
  position.resize(static_cast<size_t>(points));
  for (int32_t e = 0; e < points; ++e) {
    int32_t rest = e, at = 0;
    for (int32_t i = 0; i < count; ++i) {
      at += (rest % outerFirst[i].radix) * outerFirst[i].length;
      rest /= outerFirst[i].radix;
    }
    position[static_cast<size_t>(e)] = at;
  }
  kissTwiddles(points, twiddleRe, twiddleIm);
  kissSuperTwiddles(points, superRe, superIm);
  plan.position = position.data();
  plan.twiddleRe = twiddleRe.data();
  plan.twiddleIm = twiddleIm.data();
  plan.superRe = superRe.data();
  plan.superIm = superIm.data();
}

std::shared_ptr<const FP_LaneFFT::Tables> FP_LaneFFT::tablesFor(int32_t fftSize) {
  // Made once per size and shared: an engine is often built for a single recording.
  static std::mutex guard;
  static std::map<int32_t, std::shared_ptr<const Tables>> made;
  const std::lock_guard<std::mutex> hold(guard);
  std::shared_ptr<const Tables>& tables = made[fftSize];
  if (tables == nullptr) tables = std::make_shared<const Tables>(fftSize);
  return tables;
}

FP_LaneFFT::FP_LaneFFT(int32_t fftSize, const FP_Kernels& kernels) : kernels_(kernels) {
  if (kernels.lanes <= 0 || kernels.laneMagnitudes == nullptr)
    throw std::invalid_argument("FP_LaneFFT: these kernels have no lane transform");
  if (!isPowerOfTwo(fftSize) || fftSize < 4 * kernels.lanes)
    throw std::invalid_argument("FP_LaneFFT: the size must be a power of two of 4 * lanes or more");
  tables_ = tablesFor(fftSize);
  const size_t floats = FP_Kernels::workFloats(tables_->plan, kernels.lanes);
  work_.reset(static_cast<float*>(::operator new[](floats * sizeof(float), kWorkAlignment)));
}

FP_LaneFFT::~FP_LaneFFT() = default;

int32_t FP_LaneFFT::fftSize() const {
  return tables_->plan.fftSize;
}

void FP_LaneFFT::magnitudes(const float* const* in, int32_t count, const float* window,
                            float* const* out, int32_t first, int32_t bins) {
  if (count < 0 || count > lanes()) throw std::out_of_range("FP_LaneFFT: frames per call");
  if (first < 0 || bins < 0 || bins > tables_->plan.points + 1 - first)
    throw std::out_of_range("FP_LaneFFT: bins outside 0 .. fftSize / 2");
  kernels_.laneMagnitudes(tables_->plan, work_.get(), in, count, window, out, first, bins);
}

void FP_LaneFFT::spectrum(const float* const* in, int32_t count, float* const* out) {
  if (count < 0 || count > lanes()) throw std::out_of_range("FP_LaneFFT: frames per call");
  kernels_.laneSpectrum(tables_->plan, work_.get(), in, count, out);
}
