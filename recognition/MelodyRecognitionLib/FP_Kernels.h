#pragma once

#include <cstddef>
#include <cstdint>

// The engine's processor-specific kernels, behind one dispatch. Every kernel set does the same
// IEEE operations, in the same order per value, as the plain C++ they stand for; a wider set
// only takes more values per instruction, so the choice of set never changes a result. The
// narrow set needs SSE2 (every x86-64 processor), the wide one AVX2; which one runs is decided
// once, at the first call of best(). The kernels are built without fused multiply-adds.

// What the lane transform needs to know of Kiss FFT's real transform of N points: its complex
// transform of N / 2 points (radix-4 stages, then one radix-2 stage when N / 2 is not a power of
// 4), with Kiss FFT's twiddle factors, and its real-input post-processing. Made by FP_LaneFFT;
// the kernels only read it.
struct FP_LanePlan {
  struct Stage {
    int32_t radix;   // 2 or 4
    int32_t length;  // of each sub-transform the stage combines
    int32_t stride;  // of the twiddle factors
  };
  static constexpr int32_t kMaxStages = 16;

  int32_t fftSize = 0;  // N
  int32_t points = 0;   // N / 2
  // Innermost first: the order in which they run.
  Stage stages[kMaxStages] = {};
  int32_t stageCount = 0;
  // position[e]: where complex input e lands before the first stage (Kiss FFT's recursion
  // order); points entries.
  const int32_t* position = nullptr;
  // The complex transform's twiddle factors (points entries) and those of the post-processing
  // (points / 2 entries), split into real and imaginary parts.
  const float* twiddleRe = nullptr;
  const float* twiddleIm = nullptr;
  const float* superRe = nullptr;
  const float* superIm = nullptr;
};

// What the log kernel reads of FP_Log's tables (made once, read-only), and the scalar paths it
// leaves the lanes it does not take to.
struct FP_LogTables {
  // For each of the 256 intervals of the significand: the rounded inverse of its centre and
  // minus the logarithm of that inverse, side by side (16-byte aligned).
  const double (*entries)[2] = nullptr;
  double ln2High = 0.0;  // ln 2 to 45 bits
  double ln2Low = 0.0;   // ln 2 - ln2High
  // data[i] = data[i] >= floor ? log(data[i]) : floorLog for i < count, each added to sum in
  // order; returns the sum.
  double (*scalar)(float* data, size_t count, float floor, float floorLog, double sum) = nullptr;
  // The library's logarithm, rounded to float.
  float (*slow)(float x) = nullptr;
};

struct FP_Kernels {
  const char* name;  // "sse2", "avx2" or "scalar"

  // Frames per lane transform: 4, 8, or 0 where there is no lane transform (the engine then
  // runs Kiss FFT frame by frame).
  int32_t lanes;

  // The lane transform, one frame per lane, `count` frames (1 to lanes). Frame l is
  // in[l][0 .. N), multiplied sample by sample by window[0 .. N) when window is not null. The
  // result of each frame is bit for bit what kiss_fftr() followed by the engine's magnitude
  // rule gives: out[l][j] = magnitude of bin first + j, j < bins. `work` holds workFloats(plan,
  // lanes) floats, 64-byte aligned; its content on entry does not matter.
  void (*laneMagnitudes)(const FP_LanePlan& plan, float* work, const float* const* in,
                         int32_t count, const float* window, float* const* out, int32_t first,
                         int32_t bins);

  // The same transform, writing each frame's N / 2 + 1 complex bins as kiss_fftr() would, as
  // (re, im) float pairs: out[l][2 b], out[l][2 b + 1].
  void (*laneSpectrum)(const FP_LanePlan& plan, float* work, const float* const* in, int32_t count,
                       float* const* out);

  // magnitudes[b] = the engine's magnitude of the bin (re, im) = (bins[2 b], bins[2 b + 1]):
  // (float)sqrt((double)re * re + (double)(im * im)), for b < count.
  void (*magnitudes)(const float* bins, float* magnitudes, int32_t count);

  // The log compression (FP_Log::floored): data[i] = data[i] >= floor ? (float)log(data[i]) :
  // floorLog for i < count, returning the sum of the new values widened to double and added one
  // by one in storage order.
  double (*logFloored)(const FP_LogTables& tables, float* data, size_t count, float floor,
                       float floorLog);

  // Small element-wise loops of the engine.
  // out[i] = s[i] * 2^-15 for n signed 16-bit little-endian samples s at `bytes`.
  void (*pcmToFloat)(const unsigned char* bytes, float* out, size_t n);
  // out[i] = a[i] * b[i] in float (the window).
  void (*multiply)(const float* a, const float* b, float* out, size_t n);
  // The largest of data[0 .. count), count > 0, as a scan in storage order that replaces only
  // on a strictly greater value finds it (up to the sign of a zero).
  float (*largest)(const float* data, size_t count);
  // data[i] = (float)((double)data[i] - mean).
  void (*subtractMean)(float* data, size_t count, double mean);

  // The peak search's per-band loops (PeakFinder), n bands each.
  // out[k] = row[k] > 0 ? row[k] : 0, widened to double.
  void (*clampAtZero)(const float* row, double* out, int32_t n);
  // The bands k, 1 <= k <= n - 2, with v[k] >= v[k - 1], v[k] > v[k + 1] and
  // v[k] > threshold[k], ascending, into bands (room for n); returns how many.
  int32_t (*localPeaks)(const double* v, const double* threshold, int32_t n, int32_t* bands);
  // threshold[k] = level * spread[k] where that is greater.
  void (*spreadPeak)(const double* spread, double level, double* threshold, int32_t n);
  // threshold[k] = raisedValue[k] * fade[|frame - raisedFrame[k]|]; the frames are whole
  // numbers held as doubles, and fade holds every distance that occurs.
  void (*bandsDecay)(const double* raisedFrame, const double* raisedValue, const double* fade,
                     double* threshold, int32_t n, int32_t frame);
  // v = value * spread[k]; where v >= threshold[k]: threshold[k] = raisedValue[k] = v and
  // raisedFrame[k] = frame.
  void (*bandsRaise)(const double* spread, double* threshold, double* raisedFrame,
                     double* raisedValue, int32_t n, int32_t frame, double value);

  // Floats of work storage the lane kernels need for `plan`.
  static size_t workFloats(const FP_LanePlan& plan, int32_t lanes);

  // The widest set this processor runs.
  static const FP_Kernels& best();
  // Each set on its own, for tests: narrow() always exists (the scalar set where there is no
  // SSE2); wide() is null when the processor lacks AVX2.
  static const FP_Kernels& narrow();
  static const FP_Kernels* wide();
};

// The kernel sets, defined in the file of their instruction set.
extern const FP_Kernels kFP_KernelsNarrow;
extern const FP_Kernels kFP_KernelsWide;
