// Random sparse linear least-squares problems and their dense normal-equation reference.
#pragma once

#include "linear_obs.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace optimiser_test {

struct ObsEntry {
  Sumo_Obs *obs = nullptr;
  std::vector<int> states;          // indices into Problem::states
  std::unique_ptr<LinearModel> model;
  cv::Mat info;                     // information supplied at creation (dim z square)
  std::vector<double> z;
};

class Problem {
 public:
  // shape: "chain", "tree", "dense", "single", "wide"
  Problem(const std::string &shape, unsigned seed, QuillonCallbackStruct *callbacks,
          bool withImplicit = true, bool withRobust = true, bool consistent = false);
  ~Problem();
  Problem(const Problem &) = delete;
  Problem &operator=(const Problem &) = delete;

  Sumo *sumo() { return &sumo_; }
  QuillonCallbackStruct *callbacks() { return cb_; }
  std::vector<double> values() const;   // all state values, in index order
  // The increment of one damped Gauss-Newton step at the current values, dense.
  std::vector<double> denseStep(double lambda) const;
  double denseResidual() const;         // active observations, robust cost included
  bool createBlocks();
  // One iteration; returns the library's result.
  Gan_Bool iterate(double lambda, int *accepted, double *decrease);

  std::vector<Sumo_StateVector *> states;
  std::vector<ObsEntry> obs;
  // With consistent data: the values (per entry of states) that satisfy every observation.
  std::vector<std::vector<double>> truth;

  // Adds an observation on the listed states (kind SUMO_OBS_*). Random H, z and info.
  Sumo_Obs *addObs(const std::vector<int> &on, int kind, unsigned r, double a = 4.0, double t = 1e9);

 private:
  Sumo_StateVector *addState(Sumo_Branch *branch, unsigned n);
  Sumo sumo_{};
  QuillonCallbackStruct *cb_;
  std::mt19937 rng_;
  int first_ = 0, last_ = -1;
  bool consistent_ = false;
  bool prior_ = false;
};

}  // namespace optimiser_test
