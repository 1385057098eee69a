// Private helpers of the optimiser: storage, small dense kernels over the Gandalf records,
// error-trace pushes and walks over the branch tree.
#pragma once

#include "sumo/sumo.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace sumo_detail {

// ---- error trace ----
// fresh: the failure was found here, so the trace is cleared first.
void error(bool fresh, const char *func, int code, const char *file, int line, long number = 0);

#define SUMO_FRESH(func, code) ::sumo_detail::error(true, func, code, SUMO_SOURCE, __LINE__)
#define SUMO_FRESH_N(func, code, n) ::sumo_detail::error(true, func, code, SUMO_SOURCE, __LINE__, (long)(n))
#define SUMO_ADD(func, code) ::sumo_detail::error(false, func, code, SUMO_SOURCE, __LINE__)

constexpr double kLargest = 1.7976931348623157e308;

// ---- memory: from the stack when given (never freed), else the heap ----
void *alloc(Gan_MemoryStack *ms, size_t bytes);

// ---- general vectors ----
bool vForm(Gan_Vector *v, unsigned n);
// Over external memory of cap doubles (not owned); grows onto the heap when needed.
bool vFormData(Gan_Vector *v, unsigned n, double *mem, unsigned cap);
void vFree(Gan_Vector *v);
bool vSize(Gan_Vector *v, unsigned n);
unsigned vRows(const Gan_Vector *v);
double *vData(Gan_Vector *v);
const double *vData(const Gan_Vector *v);
bool vZero(Gan_Vector *v, unsigned n);
bool vCopy(const Gan_Vector *src, Gan_Vector *dst);

// ---- general matrices, column-major ----
bool mForm(Gan_Matrix *m, unsigned r, unsigned c);
bool mFormData(Gan_Matrix *m, unsigned r, unsigned c, double *mem, unsigned cap);
void mFree(Gan_Matrix *m);
bool mSize(Gan_Matrix *m, unsigned r, unsigned c);
unsigned mRows(const Gan_Matrix *m);
unsigned mCols(const Gan_Matrix *m);
double *mData(Gan_Matrix *m);
const double *mData(const Gan_Matrix *m);
bool mZero(Gan_Matrix *m, unsigned r, unsigned c);
bool mCopy(const Gan_Matrix *src, Gan_Matrix *dst);
bool mIsZero(const Gan_Matrix *m);

// ---- symmetric matrices (packed lower triangle) and their Cholesky factors ----
bool sForm(Gan_SquMatrix *s, unsigned n);
bool sFormData(Gan_SquMatrix *s, unsigned n, double *mem, unsigned cap);
void sFree(Gan_SquMatrix *s);
bool sSize(Gan_SquMatrix *s, unsigned n);  // symmetric kind, contents undefined
unsigned sSizeOf(const Gan_SquMatrix *s);
bool sZero(Gan_SquMatrix *s, unsigned n);
bool sCopy(const Gan_SquMatrix *src, Gan_SquMatrix *dst);
// Inline: they sit in the optimiser's innermost per-observation loops.
inline size_t sIndex(unsigned i, unsigned j) {
  return i >= j ? (size_t)i * (i + 1) / 2 + j : (size_t)j * (j + 1) / 2 + i;
}
inline double sGet(const Gan_SquMatrix *s, unsigned i, unsigned j) { return s->data[sIndex(i, j)]; }
inline void sSet(Gan_SquMatrix *s, unsigned i, unsigned j, double x) { s->data[sIndex(i, j)] = x; }
void sAddTo(Gan_SquMatrix *dst, const Gan_SquMatrix *src);  // same size
bool sIsSymmetric(const Gan_SquMatrix *s);
// Every off-diagonal entry is exactly zero (either sign).
bool sOffDiagonalZero(const Gan_SquMatrix *s);
bool sIsLowerFactor(const Gan_SquMatrix *s);
// In place A = L L^T; false when A is not positive definite (A is then undefined).
bool sCholesky(Gan_SquMatrix *s);
// Inverse of a symmetric positive definite matrix; false when it is not.
bool sInvert(const Gan_SquMatrix *src, Gan_SquMatrix *dst);
// x := L^-1 x, x := L^-T x for a factor L; X a column-major n x c block.
void lSolve(const Gan_SquMatrix *L, double *x);
void ltSolve(const Gan_SquMatrix *L, double *x);
void lSolveCols(const Gan_SquMatrix *L, double *X, unsigned cols);

inline unsigned packedCount(unsigned n) { return n * (n + 1) / 2; }

// ---- walks ----
// Calls f(state) for every state of the branch tree below and including branch, each
// state after all of its sub-branches (index order).
template <class F>
bool forEachStateForward(Sumo_Branch *branch, F &&f) {
  for (Sumo_StateVector *s = branch ? branch->first : nullptr; s; s = s->next) {
    for (Sumo_Branch *sb = s->sub_branch; sb; sb = sb->sub_next)
      if (!forEachStateForward(sb, f)) return false;
    if (!f(s)) return false;
  }
  return true;
}

// The reverse: states from last to first, each state before its sub-branches, which are
// taken from the newest (highest indices) to the oldest.
template <class F>
bool forEachStateBackward(Sumo_Branch *branch, F &&f);

template <class F>
bool forEachSiblingBackward(Sumo_Branch *sb, F &&f) {
  if (!sb) return true;
  if (!forEachSiblingBackward(sb->sub_next, f)) return false;
  return forEachStateBackward(sb, f);
}

template <class F>
bool forEachStateBackward(Sumo_Branch *branch, F &&f) {
  for (Sumo_StateVector *s = branch ? branch->last : nullptr; s; s = s->prev) {
    if (!f(s)) return false;
    if (!forEachSiblingBackward(s->sub_branch, f)) return false;
  }
  return true;
}

// Observation index of state s in obs->states, searched from the last entry; -1 if absent.
inline int obsSlotOf(const Sumo_Obs *obs, const Sumo_StateVector *s) {
  for (int i = obs->count - 1; i >= 0; --i)
    if (obs->states[i] == s) return i;
  return -1;
}

// All states of the observation are active (and given).
inline bool obsQualifies(const Sumo_Obs *obs) {
  for (int i = 0; i < obs->count; ++i)
    if (!obs->states[i] || !obs->states[i]->active) return false;
  return true;
}

// Two observations on the same states, in the same order.
inline bool sameStates(const Sumo_Obs *a, const Sumo_Obs *b) {
  if (a->count != b->count) return false;
  for (int i = 0; i < a->count; ++i)
    if (a->states[i] != b->states[i]) return false;
  return true;
}

unsigned stateDim(const Sumo_StateVector *s);

// Asks for every line of the record: walks over arrays of records read each one a few records
// after asking, instead of waiting for it.
inline void prefetchRecord(const Sumo_Obs *o) {
  for (size_t b = 0; b < sizeof(Sumo_Obs); b += 64) __builtin_prefetch(reinterpret_cast<const char *>(o) + b);
}

// Releases the rows every run of batched observations keeps (Sumo::run_caches). The blocks the
// listings carved them from go to a store, kept for the listings of the same job place (at most
// kRunBlocksKept blocks of kRunBlockBytes over the places below kRunBlockPlaces).
void freeRunCaches(Sumo *sumo);

// Memory a job place gave back, kept for that place's next take (last given, first taken), so
// that the job of a place writes lines and pages its own thread wrote last, not ones another
// thread holds; at most cap pieces over all places, the rest the caller frees. Its users never
// destroy theirs: memory may be given back after static destruction has begun.
class PlaceStore {
 public:
  static constexpr unsigned kPlaces = 64;
  explicit PlaceStore(size_t cap) : m_cap(cap) {}
  // A piece kept for place, or null.
  void *take(unsigned place);
  // Keeps piece for place; false when the store is full or cannot hold it (the caller frees it).
  bool give(unsigned place, void *piece);
  size_t kept(unsigned place);
  size_t kept() const { return m_kept.load(std::memory_order_relaxed); }

 private:
  struct Place {
    std::mutex mutex;
    std::vector<void *> pieces;
  };
  Place m_places[kPlaces];
  std::atomic<size_t> m_kept{0};
  const size_t m_cap;
};

constexpr size_t kRunBlockBytes = 112 * 1024;
constexpr size_t kRunBlocksKept = 256;
constexpr unsigned kRunBlockPlaces = PlaceStore::kPlaces;
// The blocks the store keeps for place, and for every place.
size_t keptRunBlocks(unsigned place);
size_t keptRunBlocks();
// bDetachObservation's unlinking, for a record that stays listed (moved to the eliminated list).
bool unlinkObservation(Sumo *sumo, Sumo_Obs *o);

// ---- the threads' shares of the active list ----
// A share with no begin has no work.
struct Share {
  Sumo_Obs *begin = nullptr;
  Sumo_Obs *end = nullptr;  // exclusive; null = to the end of the list
  // With qualifying: the share is its observations [first, first + count), with rows rows in all,
  // read from that array instead of along the list.
  Sumo_Obs *const *qualifying = nullptr;
  size_t first = 0, count = 0, rows = 0;
};

// Share i holds the qualifying observations of the active list from the first with at least R i /
// T of their R rows before it. qualifying receives them, in list order, when T > 1 or the list's
// arrays hold (the shares then point into it). May throw std::bad_alloc.
void splitActive(Sumo *sumo, unsigned T, std::vector<Share> &shares, std::vector<Sumo_Obs *> &qualifying);

// One step of a pass over a share, in list order: members[first, first + n) evaluated as one
// batched run, or members[first] alone (n == 0). A run's packed data (see ShareRuns) starts at
// offsets (its n + 1 row offsets) and rows (its first row).
struct RunStep {
  unsigned first;
  unsigned n;
  unsigned offsets;
  unsigned maxRows;  // of one member
  size_t rows;
  int type;                 // the members' kind
  Sumo_RunCache *cache;     // the rows kept on members[first]; null until made
  // The members' batched function and states (at most two for a run), read once per run
  // otherwise from its first record.
  Sumo_BatchFunc batch;
  unsigned count;
  Sumo_StateVector *states[2];
  // Where the run's weights start in its share's d, or, with flat, that every one is the value
  // the share's flat repeats (read from there).
  size_t weights = 0;
  bool flat = false;
};

// A robust member's variance factor, chi-squared threshold and (1 - 1/a) t.
struct RunRobust {
  double a, t, c;
};

// A share's qualifying observations as the passes take them, so that they iterate arrays
// instead of the scattered observation records. The batched runs' measurements, weights (N's
// diagonal) and robust constants are copied here when the runs are listed: they are set when an
// observation is made, and whoever changes them later raises the layout version (see Sumo_Obs).
struct ShareRuns {
  std::vector<Sumo_Obs *> members;
  std::vector<RunStep> steps;
  std::vector<unsigned> offsets;      // per run, its members' row offsets from 0
  std::vector<double> z, d;           // per row of a run (d: of the runs without flat weights)
  // One weight repeated for the longest run whose weights are all it: the pixel matches' weights
  // are one value, which the passes then read from these few lines instead of a row each.
  std::vector<double> flat;
  std::vector<RunRobust> robust;      // per member (unused for single ones)
  // Per member, the outlier flag the passes last wrote to its record (2: not known), so that a
  // record is written only when its flag changes.
  std::vector<unsigned char> outlier;
  size_t rows = 0;  // of all members, the work a pass over the share does
};

// Walks the share and lists its runs with their packed data, as each pass would find them. May
// throw std::bad_alloc.
void splitRuns(const Share &share, ShareRuns &runs);

// splitActive's shares and their runs, kept on the optimiser and walked again only once its
// layout_version has moved (or its states wait to be renumbered), the shares' runs listed on the
// worker pool when callbacks are given. Null on failure.
const std::vector<Share> *activeShares(Sumo *sumo, unsigned T);
std::vector<ShareRuns> *activeRuns(Sumo *sumo, unsigned T, QuillonCallbackStruct *callbacks = nullptr);
// With T > 1, the qualifying observations the shares were split from, in list order; null for
// one share (whose walk is its runs').
const std::vector<Sumo_Obs *> *activeQualifying(Sumo *sumo, unsigned T);
void freeShareCache(Sumo_ShareCache *cache);

// The optimiser's lists as arrays, kept as observations are made and moved, so that the walks
// that need no record's contents (the shares, the off-diagonal set-up, the release) do not chase
// the scattered records. A stretch is records made together on the same states: whether one
// qualifies is read from its first record.
struct ObsStretch {
  size_t begin, n;  // in obs
};
struct ListMirror {
  std::vector<Sumo_Obs *> obs;  // oldest first: obs.back() is the list's head
  // The active list's only: per record, its measurement's rows when made, and the stretches.
  std::vector<unsigned> rows;
  std::vector<ObsStretch> stretches;
  bool valid = false;  // holds every record of the list, in order
};

// The optimiser's share cache, made when first wanted (null when it cannot be).
Sumo_ShareCache *shareCache(Sumo *sumo);
// The kept mirror of the active (or eliminated) list; null when it does not hold the list.
const ListMirror *listMirror(const Sumo *sumo, bool eliminated);
// Records obs[0, n) have just been put at the head of the list, obs[n - 1] first; with
// sameStates they share their states (one stretch). rows: each one's rows, or null to read them.
void mirrorAdded(Sumo *sumo, bool eliminated, Sumo_Obs *const *obs, size_t n, const unsigned *rows,
                 bool sameStates);
// o is leaving its list.
void mirrorRemoved(Sumo *sumo, const Sumo_Obs *o);
// mirrorRemoved for obs[0..n), the newest records of the active list, newest first.
void mirrorRemovedNewest(Sumo *sumo, Sumo_Obs *const *obs, size_t n);
void freeInfoSnapshot(Sumo_InfoSnapshot *snapshot);

// Record memory bSumoObsHScaledMany draws from the record store: pieces kept per job place
// between calls, so that the job of a place writes its share's records to the lines its thread
// wrote last, not to ones other threads hold. Given back when the optimiser is released.
struct RecordLease {
  struct Piece {
    unsigned place;
    char *memory;
  };
  std::vector<Piece> pieces;
  RecordLease() = default;
  RecordLease(const RecordLease &) = delete;
  RecordLease &operator=(const RecordLease &) = delete;
  ~RecordLease();
};

// Runs fn(arg_i) for i < jobs on the worker pool (callbacks given) or on this thread,
// waiting for every started job. False when a job could not be started or failed.
bool runJobs(QuillonCallbackStruct *callbacks, unsigned jobs, Gan_Bool (*fn)(void *),
             void **args, const char *func, const char *file);

}  // namespace sumo_detail

// The walks cost a pass over every observation record (scattered in memory), a large part of a
// threaded build's serial time on big regions and of every pass's time, while the list and what
// decides its runs change only between levels.
struct Sumo_ShareCache {
  std::vector<sumo_detail::Share> shares;
  std::vector<Sumo_Obs *> qualifying;        // the walk's qualifying observations, in list order (T > 1)
  std::vector<sumo_detail::ShareRuns> runs;  // one per share
  unsigned long long version = 0;
  bool valid = false;      // the shares and qualifying
  bool runsValid = false;  // and the runs
  sumo_detail::ListMirror active, eliminated;
  // The records made on the heap (at most kMaxOwners), while every one is still listed: with no
  // other record counted in Sumo::owning_records the release frees these instead of reading every
  // record. A detach clears ownersListed: its record may be freed by its owner after.
  static constexpr size_t kMaxOwners = 64;
  std::vector<Sumo_Obs *> owners;
  bool ownersListed = true;
  sumo_detail::RecordLease records;  // the memory of bSumoObsHScaledMany's records
};
