// Audio analysis against NumPy's FFT of the same windowed samples, the waveform window at frame
// rates below and above 24.4 fps, and the host's refusals.
#include "aehost/ComQuenlarAEAudioIn.h"
#include "fixture.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;

// A host's audio callbacks over a fixed signal; rate, channels and sizes can be made wrong.
struct FakeAudio {
  // The state is static because the host's callbacks are plain function pointers with no object to
  // carry it. It outlives a test, so a test that makes a field wrong has to put it back.
  static inline std::vector<float> left, right;
  static inline PF_Fixed rate = ComQuenlarAEAudioIn::kSampleRate;
  static inline A_long channels = 2, bytes = 4, frames = 0;
  static inline A_long requestStart = -1, requestDuration = -1;
  // Checkouts less checkins: 0 after processData shows that the audio was given back, on refusals
  // too.
  static inline int checkedOut = 0;
  static inline std::vector<float> interleaved;

  // Records the requested window but answers with the whole signal whatever was asked, so the
  // tests choose the audio length through set() alone. The handle is just the address of the
  // interleaved buffer, which the next checkout refills.
  static PF_Err checkout(PF_ProgPtr, PF_ParamIndex, A_long start, A_long duration, A_u_long, PF_Fixed, A_long, A_long,
                         A_long, PF_LayerAudio* audio) {
    requestStart = start;
    requestDuration = duration;
    interleaved.clear();
    // Runs to frames, not to the vectors' sizes, so frames may be set lower to feign a short
    // answer but must not exceed either channel.
    for (A_long i = 0; i < frames; ++i) {
      interleaved.push_back(left[size_t(i)]);
      interleaved.push_back(right[size_t(i)]);
    }
    ++checkedOut;
    *audio = reinterpret_cast<PF_LayerAudio>(&interleaved);
    return PF_Err_NONE;
  }
  static PF_Err checkin(PF_ProgPtr, PF_LayerAudio) {
    --checkedOut;
    return PF_Err_NONE;
  }
  static PF_Err data(PF_ProgPtr, PF_LayerAudio, PF_SndSamplePtr* d, A_long* n, PF_Fixed* r, A_long* b, A_long* c,
                     A_long* s) {
    *d = interleaved.data();
    *n = frames;
    *r = rate;
    *b = bytes;
    *c = channels;
    *s = 2;
    return PF_Err_NONE;
  }
  // With a time step of 1 and the frame rate as time scale, current_time counts frames: frame 10
  // at 30 fps is a third of a second.
  static PF_InData inData(A_long fps, A_long frame) {
    PF_InData in{};
    in.time_scale = A_u_long(fps);
    in.time_step = 1;
    in.current_time = frame;
    in.inter.checkout_layer_audio = checkout;
    in.inter.checkin_layer_audio = checkin;
    in.inter.get_audio_data = data;
    return in;
  }
  // Five frames at the given rate, as the host would answer the request.
  static void set(std::vector<float> l, std::vector<float> r) {
    left = std::move(l);
    right = std::move(r);
    // The length comes from the left channel, so the right one must be at least as long; checkout
    // indexes both with the same i.
    frames = A_long(left.size());
  }
};

std::vector<float> tone(double hz, size_t n, double amplitude) {
  std::vector<float> s(n);
  // The rate is 16.16 fixed point. Going through uint32_t keeps rates of 32768 Hz and up from
  // turning negative.
  const double rate = double(uint32_t(ComQuenlarAEAudioIn::kSampleRate)) / 65536.0;
  for (size_t i = 0; i < n; ++i) s[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
  return s;
}

// A missing key or a value that is no array gives an empty vector, which the callers' size checks
// then catch.
std::vector<float> numbers(const fnd::Value& v) {
  std::vector<float> out;
  if (const auto* a = v.array())
    for (const auto& x : *a) out.push_back(float(x.doubleValue()));
  return out;
}

// NumPy's spectrum of the same samples: periodic Hann window, unscaled FFT, |X|², pooled as the
// framework pools (round half away from zero, sum / (count × 2048 × bins)).
std::vector<double> numpySpectrum(const std::vector<float>& samples, long bins, const fs::path& dir) {
  const fs::path in = dir / "samples.f32", out = dir / "spectrum.f64", script = dir / "spectrum.py";
  // Writes exactly 2048 floats, so samples must hold at least that many. The stream is a temporary
  // that closes at the end of the statement, so the file is complete before Python opens it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()), 2048 * 4);
  // The script spells out the rounding because NumPy's own rounds halves to even: with 64 bins,
  // value 8 sits at 8 × 64 / 1024 = 0.5 and must go to bin 1, not 0. The clip keeps the top
  // values, which round up to 64, in bin 63.
  std::ofstream(script) << "import numpy as np, sys\n"
                           "x = np.fromfile(sys.argv[1], dtype=np.float32)[:2048].astype(np.float64)\n"
                           "n = np.arange(2048)\n"
                           "w = 0.5 * (1 - np.cos(2 * np.pi * n / 2048))\n"
                           "p = np.abs(np.fft.fft(x * w)) ** 2\n"
                           "bins = int(sys.argv[2])\n"
                           "i = np.arange(1024)\n"
                           "b = np.clip(np.sign(i * bins / 1024) * np.floor(np.abs(i * bins / 1024) + 0.5), 0, bins - 1).astype(int)\n"
                           "s = np.bincount(b, weights=p[:1024], minlength=bins)\n"
                           "c = np.bincount(b, minlength=bins)\n"
                           "r = np.where(c > 0, s / np.maximum(c, 1) / 2048 / bins, 0)\n"
                           "r.astype(np.float64).tofile(sys.argv[3])\n";
  // The Debian interpreter that python3-numpy installs into, not whatever python3 is first on PATH.
  const std::string cmd = "/usr/bin/python3 " + script.string() + " " + in.string() + " " + std::to_string(bins) + " " + out.string();
  // A missing interpreter, a missing NumPy or a failing script all end here as an empty result,
  // the caller's cue to use directSpectrum.
  if (std::system((cmd + " 2>/dev/null").c_str()) != 0) return {};
  std::vector<double> r(static_cast<size_t>(bins));
  std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(r.data()), std::streamsize(r.size() * 8));
  return r;
}

// The same spectrum from the DFT's definition, at 1024 × 2048 steps instead of an FFT. It must
// keep the window, pooling and scale of the Python script, since either may serve as the
// reference.
std::vector<double> directSpectrum(const std::vector<float>& x, long bins) {
  std::vector<double> sum(size_t(bins), 0.0), count(size_t(bins), 0.0);
  for (long k = 0; k < 1024; ++k) {
    double re = 0, im = 0;
    for (long n = 0; n < 2048; ++n) {
      const double w = 0.5 * (1 - std::cos(2 * M_PI * double(n) / 2048)) * x[size_t(n)];
      // The factors repeat every 2048 steps, so reducing k * n first is exact and keeps the angle
      // within one turn: 1023 × 2047 becomes 1025.
      re += w * std::cos(2 * M_PI * double(k * n % 2048) / 2048);
      im -= w * std::sin(2 * M_PI * double(k * n % 2048) / 2048);
    }
    // k is not negative, so adding a half and flooring rounds halves away from zero as the script
    // does.
    const long b = std::clamp(long(std::floor(double(k) * double(bins) / 1024 + 0.5)), 0L, bins - 1);
    sum[size_t(b)] += re * re + im * im;
    count[size_t(b)] += 1;
  }
  // A bin that no FFT value rounds to becomes 0 instead of a division by zero.
  for (long b = 0; b < bins; ++b)
    sum[size_t(b)] = count[size_t(b)] > 0 ? sum[size_t(b)] / count[size_t(b)] / 2048 / double(bins) : 0;
  return sum;
}

TEST(AudioIn, SpectrumMatchesNumPyForTonesAndNoise) {
  const fs::path dir = aetest::makeTempFolder("aehost-audio");
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  // About five video frames of audio at 30 fps, the length that the request checked below asks
  // for.
  std::vector<float> white(3709);
  for (auto& v : white) v = noise(rng);
  // 100 bins do not divide 1024 evenly: bin 0 pools 6 FFT values and the last bin 15, so a wrong
  // count per bin would show.
  struct Case {
    const char* name;
    std::vector<float> signal;
    long bins;
  } cases[] = {
      {"440 Hz", tone(440, 3709, 0.5), 1024},
      {"3 kHz", tone(3000, 3709, 0.9), 64},
      {"white noise", white, 1024},
      {"white noise, 100 bins", white, 100},
  };
  for (const auto& c : cases) {
    // The right channel carries a different tone, so swapped or mixed channels would fail the
    // checks.
    FakeAudio::set(c.signal, tone(1000, c.signal.size(), 0.25));
    auto audio = ComQuenlarAEAudioIn::initWithParamID(0);
    ASSERT_TRUE(audio);
    ASSERT_TRUE(audio->setSpectrumSize(c.bins));
    PF_InData in = FakeAudio::inData(30, 10);
    auto d = audio->processData(&in);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(FakeAudio::checkedOut, 0);
    const fnd::Value left = fnd::Value(*d)["_leftChannel"];
    const std::vector<float> got = numbers(left["_spectrum"]);
    std::vector<double> want = numpySpectrum(c.signal, c.bins, dir);
    if (want.empty()) want = directSpectrum(c.signal, c.bins);  // no NumPy: a direct DFT in double
    ASSERT_EQ(got.size(), want.size()) << c.name;
    double peak = 0;
    for (double v : want) peak = std::max(peak, v);
    // The tolerance follows the strongest bin because the results are compared as floats, whose
    // rounding error grows with the largest values; the small constant covers a silent spectrum.
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-4 * peak + 1e-9) << c.name << " bin " << i;
    // Total power is the mean square of the first 2048 samples without the window, so it is summed
    // here from the raw signal.
    double power = 0;
    for (size_t i = 0; i < 2048; ++i) power += double(c.signal[i]) * c.signal[i];
    EXPECT_NEAR(left["_totalPower"].doubleValue(), power / 2048, 1e-6) << c.name;
    // The right channel is analysed on its own.
    EXPECT_NEAR(fnd::Value(*d)["_rightChannel"]["_totalPower"].doubleValue(), 0.25 * 0.25 / 2, 2e-3);
  }
  // The request: five frames from one frame before the current one, never before 0.
  EXPECT_EQ(FakeAudio::requestStart, 9);
  // Start and duration are in time units, here whole frames.
  EXPECT_EQ(FakeAudio::requestDuration, 5);
  {
    auto audio = ComQuenlarAEAudioIn::initWithParamID(0);
    PF_InData in = FakeAudio::inData(30, 0);
    // One frame before frame 0 would be -1, so the request has to be held at 0.
    audio->processData(&in);
    EXPECT_EQ(FakeAudio::requestStart, 0);
  }
  fs::remove_all(dir);
}

TEST(AudioIn, WaveformWindowAtEveryFrameRate) {
  // Five frames of audio: about 4450 sample frames at 25 fps, 4636 at 24 fps, 5564 at 20 fps.
  for (long n : {4450L, 4636L, 5564L}) {
    std::vector<float> ramp(static_cast<size_t>(n));
    // In a ramp the value tells the position, so the first and last waveform points show which
    // samples were taken.
    for (long i = 0; i < n; ++i) ramp[size_t(i)] = float(i) / float(n);
    FakeAudio::set(ramp, ramp);
    auto audio = ComQuenlarAEAudioIn::initWithParamID(0);
    // The rate stays at 25 fps; the other frame rates are imitated by the signal's length alone.
    PF_InData in = FakeAudio::inData(25, 3);
    auto d = audio->processData(&in);
    ASSERT_TRUE(d);
    const fnd::Value left = fnd::Value(*d)["_leftChannel"];
    const std::vector<float> wave = numbers(left["_waveform"]);
    // The window skips the first of the five frames and spans a quarter of the audio: 4450 samples
    // give offset 890 and range 1112, so samples 890 to 2001.
    const long offset = long(double(n) * 0.2), range = n / 4;
    ASSERT_EQ(long(wave.size()), range) << n;
    EXPECT_FLOAT_EQ(wave.front(), ramp[size_t(offset)]) << n;
    EXPECT_FLOAT_EQ(wave.back(), ramp[size_t(offset + range - 1)]) << n;
    EXPECT_EQ(numbers(left["_spectrum"]).size(), 1024u);

    // Resampled to 64 points the ramp stays a ramp over the same window.
    audio->setWaveformSize(64);
    const std::vector<float> small = numbers(fnd::Value(*audio->processData(&in))["_leftChannel"]["_waveform"]);
    ASSERT_EQ(small.size(), 64u);
    // Allows two resampled steps: one step is range / 64 samples, and the ramp rises 1 / n per
    // sample, which makes about 0.0078 for 4450.
    EXPECT_NEAR(small.front(), ramp[size_t(offset)], 2.0 * range / n / 64);
    EXPECT_NEAR(small.back(), ramp[size_t(offset + range - 1)], 2.0 * range / n / 64);
  }
}

TEST(AudioIn, RefusalsAndPooling) {
  aetest::LogCapture log;
  struct Case {
    PF_Fixed rate;
    A_long channels, bytes, frames;
    // The rate is logged as the hexadecimal of its fixed-point value: 22050 is 0x5622, hence
    // 56220000.
    const char* line;
  } cases[] = {
      {PF_Fixed(22050 << 16), 2, 4, 4000, "Wrong sample rate: 56220000"},
      {ComQuenlarAEAudioIn::kSampleRate, 1, 4, 4000, "Wrong number of channels: 1"},
      {ComQuenlarAEAudioIn::kSampleRate, 2, 2, 4000, "Wrong bbs: 2"},
      {ComQuenlarAEAudioIn::kSampleRate, 2, 4, 2047, "Too few sound samples: 2047"},
  };
  for (const auto& c : cases) {
    // Has to come before the overrides, since set() also resets frames to the signal's length.
    FakeAudio::set(tone(440, 4000, 0.5), tone(440, 4000, 0.5));
    FakeAudio::rate = c.rate;
    FakeAudio::channels = c.channels;
    FakeAudio::bytes = c.bytes;
    FakeAudio::frames = c.frames;
    auto audio = ComQuenlarAEAudioIn::initWithParamID(0);
    PF_InData in = FakeAudio::inData(30, 5);
    EXPECT_FALSE(audio->processData(&in)) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_EQ(FakeAudio::checkedOut, 0) << "checked in after a refusal";
  }
  // Puts the shared fake back in order for tests that run later in the same process.
  FakeAudio::rate = ComQuenlarAEAudioIn::kSampleRate;
  FakeAudio::channels = 2;
  FakeAudio::bytes = 4;

  // Pooling into 64 bins: FFT values 0..7 land in bin 0.
  std::vector<float> power(2048, 0.0f);
  for (int i = 0; i < 8; ++i) power[size_t(i)] = 1.0f;
  // Value 8 is the first one of bin 1. If it slipped into bin 0, its 100 would swamp the eight
  // ones.
  power[8] = 100.0f;
  auto bins = ComQuenlarAEAudioIn::downScaleSpectrum(power, 64);
  ASSERT_TRUE(bins);
  // Sum 8 over count 8, FFT size 2048 and 64 bins, which is 1 / 131072.
  EXPECT_FLOAT_EQ((*bins)[0], 8.0f / (8 * 2048.0f * 64));
  EXPECT_FALSE(ComQuenlarAEAudioIn::downScaleSpectrum(power, 1));
  // A configuration cannot ask for an unbounded spectrum.
  auto audio = ComQuenlarAEAudioIn::initWithParamID(0);
  EXPECT_FALSE(audio->setSpectrumSize(1L << 31));
  EXPECT_EQ(audio->spectrumSize(), 1024);
}

}  // namespace
