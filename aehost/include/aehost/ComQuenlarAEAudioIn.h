// Audio of a layer around the current frame as a composition input: per channel a Hann-windowed
// 2048-point power spectrum pooled to bins, a waveform window and the mean power.
#pragma once

#include "aehost/ComQuenlarAEAEInfo.h"
#include "foundation/value.h"

#include <memory>
#include <optional>
#include <vector>

class ComQuenlarAEAudioIn {
 public:
  static constexpr long kFFTSize = 2048;
  static constexpr PF_Fixed kSampleRate = PF_Fixed(0x56EE8BA3);  // 22254.5455 Hz, unsigned 16.16
  static constexpr long kMaxSpectrumSize = 1 << 16;                // larger sizes are refused

  static std::unique_ptr<ComQuenlarAEAudioIn> initWithParamID(PF_ParamIndex paramID);
  ~ComQuenlarAEAudioIn();
  ComQuenlarAEAudioIn(const ComQuenlarAEAudioIn&) = delete;
  ComQuenlarAEAudioIn& operator=(const ComQuenlarAEAudioIn&) = delete;

  // False (size unchanged) for a size above kMaxSpectrumSize.
  bool setSpectrumSize(long size);
  void setWaveformSize(long size) { waveformSize_ = size; }
  long spectrumSize() const { return spectrumSize_; }
  long waveformSize() const { return waveformSize_; }

  // {_leftChannel, _rightChannel}: {_spectrum, _waveform, _totalPower}; nothing when the host's audio
  // is refused.
  std::optional<fnd::Dictionary> processData(PF_InData* in);

  fnd::Dictionary getSpectralData(const float* samples, long count, long spectrumSize);
  std::optional<std::vector<float>> computeSpectrum(const float* samples, long count);  // |X[k]|², 2048 values
  static std::optional<std::vector<float>> downScaleSpectrum(const std::vector<float>& power, long newCount);
  static std::optional<std::vector<float>> getWaveformData(const float* samples, long count, long offset, long range,
                                                           long newSize);
  static std::optional<std::vector<float>> downScaleWaveform(const float* samples, long srcCount, long newCount);
  static double computeTotalPower(const float* samples, long count);
  const std::vector<float>& hanning() const { return hanning_; }

 private:
  ComQuenlarAEAudioIn() = default;
  PF_ParamIndex paramID_ = 0;
  long spectrumSize_ = 1024, waveformSize_ = 0;
  std::vector<float> hanning_;
  struct FFT;
  std::unique_ptr<FFT> fft_;
};
