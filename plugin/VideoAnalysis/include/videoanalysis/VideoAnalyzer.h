// The base of frame analysers: reads a clip frame by frame from a video reader on the shared
// analysis queue (at most ten at a time) while the interface follows its state and progress through
// one notification, always posted on the main queue with the analyser as object.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/dispatch.h"
#include "foundation/error.h"
#include "foundation/value.h"
#include "videoanalysis/VideoReader.h"

inline constexpr const char* ComQuenlarFxDorvixFxVideoAnalyze_Notification = "ComQuenlarFxDorvixFxVideoAnalyze_Notification";

// Analyser states (the notification's "state").
enum : std::uint64_t {
  kVideoAnalyzerStateCreated = 1,
  kVideoAnalyzerStateStarted = 3,
  kVideoAnalyzerStateFinished = 4,
  kVideoAnalyzerStateCancelled = 5,
  kVideoAnalyzerStateFailed = 6,
};

// Progress of a run as the running analysis sees it.
enum : std::int32_t {
  kAnalysisStatusRunning = 1,
  kAnalysisStatusNoMoreFrames = 2,
  kAnalysisStatusCancelled = 3,
  kAnalysisStatusFailed = 4,
};

class ComQuenlarFxVideoAnalyzeProtocol {
 public:
  virtual ~ComQuenlarFxVideoAnalyzeProtocol() = default;
  virtual fnd::Dictionary properties() const = 0;
  virtual VideoReaderRef videoReader() const = 0;
  virtual void start() = 0;
  virtual void cancel() = 0;
  virtual std::uint64_t state() const = 0;
  virtual double progress() const = 0;
  virtual fnd::Error error() const = 0;
  virtual fnd::Value getCompleteAnalysisData() = 0;
  virtual fnd::Value getProgressiveAnalysisData() = 0;
};

class ComQuenlarFxVideoAnalyzer : public fnd::Object, public ComQuenlarFxVideoAnalyzeProtocol {
 public:
  // Null (logged) without a reader ("videoReader = nil"), or when the properties lack
  // "trackBackward" ("Missing track direction"), "fieldOrder" ("Missing field mode") or
  // "trackRefFrame" ("No track ref specified").
  static std::shared_ptr<ComQuenlarFxVideoAnalyzer> initWithVideoReader(VideoReaderRef reader,
                                                                       const fnd::Dictionary* properties);
  // The planar tracker, which is the only analysis.
  static std::string defaultTrackerClass() { return "ComQuenlarFxHGFennickTracker"; }
  ~ComQuenlarFxVideoAnalyzer() override;
  std::string className() const override { return "ComQuenlarFxVideoAnalyzer"; }

  fnd::Value propertyForKey(const std::string& key) const;
  void setProperty(const fnd::Value& value, const std::string& key);
  fnd::Dictionary properties() const override;

  VideoReaderRef videoReader() const override { return videoReader_; }
  double progress() const override { return progress_.load(); }
  std::uint64_t state() const override;
  fnd::Error error() const override;
  bool isCancelled() const;
  void cancel() override;
  void setError(const fnd::Error& error);

  // Schedules the start on the main queue.
  void start() override;
  // Started analysers still running on the shared queue or waiting there (diagnosis and tests).
  static std::size_t runningAnalysisCount();

  fnd::Value getCompleteAnalysisData() override { return {}; }
  fnd::Value getProgressiveAnalysisData() override { return {}; }

  std::int64_t sampleNumberAtMediaTime(CMTime time) const;
  CMTime mediaTimeAtSampleNumber(std::int64_t sampleNumber) const;

 protected:
  ComQuenlarFxVideoAnalyzer() = default;
  // The base initialisation of a subclass; false when the analyser must not be made.
  bool initBase(VideoReaderRef reader, const fnd::Dictionary* properties);
  // The subclass's analysis, on the shared queue.
  virtual void runAnalysis();
  // The next image of the run, or null at the end of the frames or on a reader failure.
  AnalysisImageRef getNextImage();

  void setProgress(double p) { progress_.store(p); }
  std::int32_t analysisStatus() const { return analysisStatus_.load(); }
  void setAnalysisStatus(std::int32_t s) { analysisStatus_.store(s); }
  bool analyzeBackward() const { return analyzeBackward_; }
  std::int32_t fieldOrder() const { return fieldOrder_; }
  void setFieldOrder(std::int32_t f) { fieldOrder_ = f; }

 private:
  void _start();
  void _finish();
  void postState(std::uint64_t state);
  void postProgress();

  mutable std::mutex propertiesMutex_;
  fnd::Dictionary properties_;
  std::int32_t fieldOrder_ = 0;
  mutable std::recursive_mutex mutex_;  // state, cancel flag, error
  std::uint64_t state_ = kVideoAnalyzerStateCreated;
  bool isCancelled_ = false;
  fnd::Error error_;
  std::atomic<double> progress_{0.0};
  std::chrono::steady_clock::time_point progressUpdateTime_{};
  bool analyzeBackward_ = false;
  bool finishScheduled_ = false;
  VideoReaderRef videoReader_;
  std::atomic<std::int32_t> analysisStatus_{kAnalysisStatusRunning};
};
using VideoAnalyzerRef = std::shared_ptr<ComQuenlarFxVideoAnalyzer>;
