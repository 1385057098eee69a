// Thread and semaphore callbacks over std::thread for the optimiser's tests, and small
// helpers to build Gandalf records and read the error trace.
#pragma once

#include "sumo/sumo.h"

#include <string>
#include <vector>

namespace optimiser_test {

// A callback table whose numThreads answers `threads`; threads are std::threads and
// semaphores counting semaphores. Lives as long as the tests that use it (the worker
// pool keeps its threads between calls).
QuillonCallbackStruct *callbacksWithThreads(unsigned threads);

struct TraceRecord {
  std::string func;
  int code;
  std::string file;
};
std::vector<TraceRecord> trace();  // most recent first

// Where the optimiser's arrays claim to hold its lists, they hold them: the records in list
// order and, for the active list, each one's rows and stretches of records on the same states.
void expectMirrorsHold(const Sumo &sumo, const std::string &after);
// The active list's arrays set aside: the walks that read them chase the list instead.
void dropActiveMirror(Sumo &sumo);
// Where the active list's arrays hold, T shares cut from them equal those cut from a walk of the
// list; false when they do not hold.
bool expectSharesWalkedAlike(Sumo &sumo, unsigned T, const std::string &after);
int topCode();

struct Vec {
  Gan_Vector v{};
  explicit Vec(const std::vector<double> &x);
  ~Vec();
  Vec(const Vec &) = delete;
  Vec &operator=(const Vec &) = delete;
};

struct Sym {
  Gan_SquMatrix s{};
  explicit Sym(unsigned n);  // zero
  Sym(unsigned n, const std::vector<double> &full);  // row-major n x n, symmetric
  ~Sym();
  Sym(const Sym &) = delete;
  Sym &operator=(const Sym &) = delete;
  void set(unsigned i, unsigned j, double x);
  double get(unsigned i, unsigned j) const;
};

}  // namespace optimiser_test
