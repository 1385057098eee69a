/*
 * Checks out five frames of stereo audio from a layer parameter, starting one frame before the
 * current time, and turns each channel into a dictionary with a spectrum, a short waveform and a
 * mean power. initWithParamID has to succeed first, because it builds the window table and the FFT
 * plan that computeSpectrum relies on. processData then copies the host's samples into one vector
 * per channel, returns the audio to the host, and only after that runs the analysis. The FFT
 * buffers belong to the instance and are overwritten for each channel, so one object must not
 * process on two threads at once.
 */
#include "aehost/ComQuenlarAEAudioIn.h"

#include "aehost/Log.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <cstring>

// Owns the plan and the two buffers it was planned for. Its destructor calls into the planner, so
// it has to run while plannerLock is held.
struct ComQuenlarAEAudioIn::FFT {
  fftwf_complex* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;
  ~FFT() {
    if (plan) fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
};

namespace {
// FFTW's planner is not thread-safe; plans are made and destroyed under one lock.
std::mutex& plannerLock() {
  static std::mutex m;
  return m;
}
}  // namespace

std::unique_ptr<ComQuenlarAEAudioIn> ComQuenlarAEAudioIn::initWithParamID(PF_ParamIndex paramID) {
  std::unique_ptr<ComQuenlarAEAudioIn> a(new ComQuenlarAEAudioIn);
  a->paramID_ = paramID;
  // Periodic Hann window, peak 1 (the normalised form).
  a->hanning_.resize(kFFTSize);
  // Dividing by kFFTSize rather than kFFTSize - 1 is what makes the window periodic: n = 0 gives 0
  // and n = kFFTSize / 2 gives 1.
  for (long n = 0; n < kFFTSize; ++n)
    a->hanning_[size_t(n)] = float(0.5 * (1.0 - std::cos(2.0 * M_PI * double(n) / double(kFFTSize))));
  a->fft_ = std::make_unique<FFT>();
  // Declared after a, so on the failure return the lock is released before a is destroyed. The
  // destructor takes the same non-recursive mutex and would otherwise deadlock.
  std::lock_guard g(plannerLock());
  a->fft_->in = fftwf_alloc_complex(kFFTSize);
  a->fft_->out = fftwf_alloc_complex(kFFTSize);
  if (a->fft_->in && a->fft_->out)
    a->fft_->plan = fftwf_plan_dft_1d(int(kFFTSize), a->fft_->in, a->fft_->out, FFTW_FORWARD, FFTW_ESTIMATE);
  // A failed buffer allocation leaves plan null as well, so this one test covers all three
  // failures.
  if (!a->fft_->plan) return nullptr;
  return a;
}

ComQuenlarAEAudioIn::~ComQuenlarAEAudioIn() {
  // The reset is explicit so that the plan is destroyed inside the lock; left to member
  // destruction, it would happen after g had let go.
  std::lock_guard g(plannerLock());
  fft_.reset();
}

// A size above the limit is refused and the previous size stays in force.
bool ComQuenlarAEAudioIn::setSpectrumSize(long size) {
  if (size > kMaxSpectrumSize) {
    AELOGF("Spectrum size too large: %ld", size);
    return false;
  }
  spectrumSize_ = size;
  return true;
}

std::optional<fnd::Dictionary> ComQuenlarAEAudioIn::processData(PF_InData* in) {
  if (!in || !in->inter.checkout_layer_audio || !in->inter.get_audio_data || !in->inter.checkin_layer_audio)
    return std::nullopt;
  PF_LayerAudio audio = nullptr;
  // Clamped so that the first frame of a layer does not ask for a negative time.
  const A_long start = std::max<A_long>(0, in->current_time - in->time_step);
  PF_Err err = in->inter.checkout_layer_audio(in->effect_ref, paramID_, start, 5 * in->time_step, in->time_scale,
                                              kSampleRate, 4, 2, 2, &audio);
  if (err || !audio) {
    AELOGF("PF_CHECKOUT_LAYER_AUDIO failed: %ld", long(err));
    return std::nullopt;
  }
  PF_SndSamplePtr data = nullptr;
  A_long n = 0, bytes = 0, channels = 0, fmt = 0;
  PF_Fixed rate = 0;
  err = in->inter.get_audio_data(in->effect_ref, audio, &data, &n, &rate, &bytes, &channels, &fmt);
  // Problems are recorded here instead of returned at once, because the checkout has succeeded and
  // must be matched by a checkin on every path below.
  const char* refusal = nullptr;
  long detail = 0;
  if (err) refusal = "get audio data failed: %ld", detail = err;
  else if (!data || n < kFFTSize) refusal = "Too few sound samples: %ld", detail = n;
  else if (bytes != 4) refusal = "Wrong bbs: %ld", detail = bytes;
  else if (channels != 2) refusal = "Wrong number of channels: %ld", detail = channels;
  else if (rate != kSampleRate) refusal = "Wrong sample rate: %lx", detail = long(uint32_t(rate));
  // All N frames are kept, not only the 2048 the transform takes: at frame rates below about 24.4 fps
  // the waveform window reaches past sample 2048 and would otherwise never be delivered.
  std::vector<float> left, right;
  // The samples are interleaved as left, right, left, right. They are copied out now because data
  // belongs to the checkout and must not be read after the checkin.
  if (!refusal) {
    const auto* s = static_cast<const float*>(data);
    left.resize(size_t(n));
    right.resize(size_t(n));
    for (long i = 0; i < n; ++i) {
      left[size_t(i)] = s[2 * i];
      right[size_t(i)] = s[2 * i + 1];
    }
  }
  if (const PF_Err in_err = in->inter.checkin_layer_audio(in->effect_ref, audio))
    AELOGF("PF_CHECKIN_LAYER_AUDIO failed: %ld", long(in_err));
  if (refusal) {
    AELOGF(refusal, detail);
    return std::nullopt;
  }
  // The window starts at the current frame (one frame into the five) and spans a frame and a quarter.
  const long offset = long(double(n) * 0.2), range = long(unsigned(n) / 4u);
  // A spectrum or waveform that cannot be computed just leaves its key out, while "_totalPower" is
  // set for both channels. Readers have to cope with missing keys.
  auto channel = [&](const std::vector<float>& s) {
    fnd::Dictionary d = getSpectralData(s.data(), kFFTSize, spectrumSize_);
    if (auto w = getWaveformData(s.data(), long(s.size()), offset, range, waveformSize_)) {
      fnd::Array a;
      a.reserve(w->size());
      for (float v : *w) a.push_back(double(v));
      d["_waveform"] = a;
    }
    d["_totalPower"] = computeTotalPower(s.data(), kFFTSize);
    return d;
  };
  return fnd::Dictionary{{"_leftChannel", channel(left)}, {"_rightChannel", channel(right)}};
}

fnd::Dictionary ComQuenlarAEAudioIn::getSpectralData(const float* samples, long count, long spectrumSize) {
  fnd::Dictionary d;
  auto power = computeSpectrum(samples, count);
  if (!power) return d;
  if (auto bins = downScaleSpectrum(*power, spectrumSize)) {
    fnd::Array a;
    a.reserve(bins->size());
    for (float v : *bins) a.push_back(double(v));
    d["_spectrum"] = a;
  }
  return d;
}

// Returns the squared magnitude of each FFT bin, not yet normalised; downScaleSpectrum does the
// scaling.
std::optional<std::vector<float>> ComQuenlarAEAudioIn::computeSpectrum(const float* samples, long count) {
  if (count < kFFTSize) return std::nullopt;
  for (long i = 0; i < kFFTSize; ++i) {
    fft_->in[i][0] = samples[i] * hanning_[size_t(i)];
    fft_->in[i][1] = 0;
  }
  fftwf_execute(fft_->plan);  // executing a plan is thread-safe; planning is not
  std::vector<float> p(kFFTSize);
  for (long k = 0; k < kFFTSize; ++k)
    p[size_t(k)] = fft_->out[k][0] * fft_->out[k][0] + fft_->out[k][1] * fft_->out[k][1];
  return p;
}

std::optional<std::vector<float>> ComQuenlarAEAudioIn::downScaleSpectrum(const std::vector<float>& power,
                                                                         long newCount) {
  if (newCount <= 1 || newCount > kMaxSpectrumSize || power.size() < size_t(kFFTSize)) return std::nullopt;
  std::vector<double> sum(size_t(newCount), 0.0);
  std::vector<long> count(size_t(newCount), 0);
  // Only the lower half of the transform is used, since for real input the upper half mirrors it.
  // With newCount = 256 the step is 0.25: inputs 0 and 1 go to bin 0, inputs 2 to 5 to bin 1, and
  // input 1023 rounds to 256, which the clamp brings back to 255.
  const float step = float(newCount) * (1.0f / 1024.0f);
  for (long i = 0; i < kFFTSize / 2; ++i) {
    long b = std::lround(float(i) * step);
    b = std::clamp(b, 0L, newCount - 1);
    sum[size_t(b)] += power[size_t(i)];
    ++count[size_t(b)];
  }
  std::vector<float> bins(size_t(newCount), 0.0f);
  // Each bin is the mean of its inputs divided by the FFT size and by the bin count. A bin that
  // received no input stays 0, which also avoids a division by zero.
  for (long b = 0; b < newCount; ++b)
    if (count[size_t(b)] > 0)
      bins[size_t(b)] = float(sum[size_t(b)] / (double(count[size_t(b)]) * double(kFFTSize) * double(newCount)));
  return bins;
}

std::optional<std::vector<float>> ComQuenlarAEAudioIn::getWaveformData(const float* samples, long count, long offset,
                                                                       long range, long newSize) {
  if (offset < 0 || range <= 0 || offset + range > count) return std::nullopt;
  // A size of 0 asks for the window at its original resolution.
  if (newSize == 0) return std::vector<float>(samples + offset, samples + offset + range);
  return downScaleWaveform(samples + offset, range, newSize);
}

std::optional<std::vector<float>> ComQuenlarAEAudioIn::downScaleWaveform(const float* samples, long srcCount,
                                                                         long newCount) {
  if (srcCount <= 0 || newCount <= 0 || newCount > kMaxSpectrumSize) return std::nullopt;
  // Area-averaging when shrinking, linear interpolation of pixel centres when growing.
  std::vector<float> out(static_cast<size_t>(newCount));
  const double ratio = double(srcCount) / double(newCount);
  for (long i = 0; i < newCount; ++i) {
    // Shrinking 5 samples to 2 gives a ratio of 2.5: the first output takes samples 0 and 1 whole
    // plus half of sample 2, divided by 2.5. Growing 2 samples to 4 reads positions 0, 0.25, 0.75
    // and 1, where the clamps hold both ends inside the source.
    if (ratio >= 1.0) {
      const double a = double(i) * ratio, b = a + ratio;
      double acc = 0;
      for (long k = long(a); k < long(std::ceil(b)) && k < srcCount; ++k)
        acc += samples[k] * (std::min(b, double(k + 1)) - std::max(a, double(k)));
      out[size_t(i)] = float(acc / ratio);
    } else {
      const double x = std::clamp((double(i) + 0.5) * ratio - 0.5, 0.0, double(srcCount - 1));
      const long k = long(x);
      const long k1 = std::min(k + 1, srcCount - 1);
      out[size_t(i)] = float(samples[k] + (samples[k1] - samples[k]) * (x - double(k)));
    }
  }
  return out;
}

// Mean square of the first kFFTSize samples without the window, so a full-scale sine gives about
// 0.5.
double ComQuenlarAEAudioIn::computeTotalPower(const float* samples, long count) {
  if (count < kFFTSize) return 0;
  double acc = 0;
  for (long i = 0; i < kFFTSize; ++i) acc += double(samples[i]) * double(samples[i]);
  return acc / double(kFFTSize);
}
