// Optimiser model: the record, branches, state vectors, observations, off-diagonal blocks,
// numbering, creation and release.
#include "sumo/sumo_internal.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define SUMO_SOURCE "sumo/sumo"

using namespace sumo_detail;

namespace {

Sumo_Branch *newBranch() {
  auto *b = static_cast<Sumo_Branch *>(std::calloc(1, sizeof(Sumo_Branch)));
  if (!b) return nullptr;
  b->first_index = -1;
  b->last_active_index = -1;
  b->allocated = 1;
  return b;
}

void freeOffdiag(Sumo_Offdiag *B) {
  mFree(&B->Y);
  mFree(&B->Ywork);
  for (unsigned t = 0; t < B->thread_count; ++t) mFree(&B->thread_Y[t]);
  std::free(B->thread_Y);
  std::free(B);
}

void freeBranch(Sumo_Branch *branch);

void freeState(Sumo_StateVector *s) {
  for (Sumo_Branch *sb = s->sub_branch; sb;) {
    Sumo_Branch *next = sb->sub_next;
    freeBranch(sb);
    sb = next;
  }
  for (Sumo_Offdiag *B = s->row; B;) {
    Sumo_Offdiag *next = B->row_next;
    freeOffdiag(B);
    B = next;
  }
  vSumoVectorFree(&s->x);
  vFree(&s->x_old);
  sFree(&s->A);
  sFree(&s->Awork);
  vFree(&s->b);
  vFree(&s->bwork);
  for (unsigned t = 0; t < s->thread_count; ++t) {
    sFree(&s->thread_info[t].A);
    vFree(&s->thread_info[t].b);
  }
  const bool heap = s->allocated != 0;
  if (heap) {
    std::free(s->thread_info);
    std::free(s);
  }
}

void freeBranch(Sumo_Branch *branch) {
  for (Sumo_StateVector *s = branch->first; s;) {
    Sumo_StateVector *next = s->next;
    freeState(s);
    s = next;
  }
  if (branch->allocated) std::free(branch);
}

bool ownsParts(const Sumo_Obs *o) {
  return o->allocated || o->z.user_free || o->z.values.data_alloc || o->N.data_alloc;
}

// The run caches are the optimiser's (freeRunCaches): only the record's own parts are released.
void freeObs(Sumo_Obs *o) {
  if (!ownsParts(o)) return;  // all on the stack
  vSumoVectorFree(&o->z);
  sFree(&o->N);
  if (o->allocated) {
    std::free(o->N_diagonal);
    std::free(o->states);
    std::free(o->prev);
    std::free(o->next);
    std::free(o);
  }
}

// Every record of the list that holds memory of its own (what freeObs would release) is one of
// owners[0, n).
[[maybe_unused]] bool ownsOnly(const Sumo_Obs *o, Sumo_Obs *const *owners, size_t n) {
  for (; o; o = o->list_next)
    if (ownsParts(o) && std::find(owners, owners + n, o) == owners + n) return false;
  return true;
}

// A record just made on the heap, for the release to find without reading the others (when it
// cannot be kept, the counts differ and the release reads them all).
void noteOwner(Sumo *sumo, Sumo_Obs *o) {
  Sumo_ShareCache *c = shareCache(sumo);
  if (!c || c->owners.size() >= Sumo_ShareCache::kMaxOwners) return;
  try {
    c->owners.push_back(o);
  } catch (const std::bad_alloc &) {
  }
}

constexpr unsigned kMaxFreeJobs = 64;

void freeObsList(Sumo_Obs *o) {
  while (o) {
    Sumo_Obs *next = o->list_next;
    freeObs(o);
    o = next;
  }
}

// Records obs[begin, end), each line of a record asked for a few records ahead.
struct FreeJob {
  Sumo_Obs *const *obs;
  size_t begin, end;
  bool done;
};

Gan_Bool gbFreeRecords(void *arg) {
  auto *job = static_cast<FreeJob *>(arg);
  constexpr size_t kAhead = 8;
  // Only the lines freeObs reads first: a record on the stack needs nothing else.
  auto ask = [](const Sumo_Obs *o) {
    __builtin_prefetch(&o->allocated);
    __builtin_prefetch(&o->z.user_free);
    __builtin_prefetch(&o->N.data_alloc);
  };
  for (size_t i = job->begin; i < job->end; ++i) {
    if (i + kAhead < job->end) ask(job->obs[i + kAhead]);
    freeObs(job->obs[i]);
  }
  job->done = true;
  return GAN_TRUE;
}

// The records of the active (or eliminated) list. From its mirror when it holds, the records are
// read independently of each other instead of one after another along the list, and a long list
// is released on the worker pool: its records were last written there.
void freeListed(Sumo *sumo, bool eliminated, QuillonCallbackStruct *callbacks) {
  const ListMirror *m = listMirror(sumo, eliminated);
  if (!m) {
    freeObsList(eliminated ? sumo->eliminated : sumo->active);
    return;
  }
  // Below this many records per job a hand-off costs more than it saves.
  constexpr size_t kPerJob = 2048;
  const size_t n = m->obs.size();
  const unsigned J =
      (unsigned)std::clamp<size_t>(std::min<size_t>(sumo->thread_count, n / kPerJob), 1, kMaxFreeJobs);
  FreeJob jobs[kMaxFreeJobs];
  void *args[kMaxFreeJobs];
  for (unsigned j = 0; j < J; ++j) {
    jobs[j] = FreeJob{m->obs.data(), n * j / J, n * (j + 1) / J, false};
    args[j] = &jobs[j];
  }
  (void)runJobs(J > 1 ? callbacks : nullptr, J, gbFreeRecords, args, "vSumoFree", SUMO_SOURCE);
  // A job the pool did not start is done here.
  for (unsigned j = 0; j < J; ++j)
    if (!jobs[j].done) (void)gbFreeRecords(&jobs[j]);
}

// Numbers the states of a branch from next; inactive states take the values of a separate
// counter. Returns the next free index, or -1 on failure.
int uiSetStateVectorIndices(Sumo_Branch *branch, int next, int *inactive) {
  branch->first_index = next;
  branch->last_active_index = -1;
  for (Sumo_StateVector *s = branch->first; s; s = s->next) {
    for (Sumo_Branch *sb = s->sub_branch; sb; sb = sb->sub_next) {
      next = uiSetStateVectorIndices(sb, next, inactive);
      if (next < 0) return -1;
    }
    if (s->active) {
      s->index = next;
      branch->last_active_index = next;
      ++next;
    } else {
      s->index = (*inactive)++;
    }
  }
  return next;
}

bool finite(const double *p, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

// Insert B into h's column list (descending lower index), scanning from its head.
void linkColumn(Sumo_Offdiag *B) {
  Sumo_StateVector *h = B->higher;
  Sumo_Offdiag *prev = nullptr, *cur = h->col;
  while (cur && cur->lower->index > B->lower->index) {
    prev = cur;
    cur = cur->col_next;
  }
  B->col_prev = prev;
  B->col_next = cur;
  if (prev) prev->col_next = B; else h->col = B;
  if (cur) cur->col_prev = B;
}

// Insert B into l's row list (ascending higher index), scanning from its head.
void linkRow(Sumo_Offdiag *B) {
  Sumo_StateVector *l = B->lower;
  Sumo_Offdiag *prev = nullptr, *cur = l->row;
  while (cur && cur->higher->index < B->higher->index) {
    prev = cur;
    cur = cur->row_next;
  }
  B->row_prev = prev;
  B->row_next = cur;
  if (prev) prev->row_next = B; else l->row = B;
  if (cur) cur->row_prev = B;
}

Sumo_Offdiag *pSumoOffdiagNew(Sumo *sumo, Sumo_StateVector *l, Sumo_StateVector *h) {
  const unsigned nl = stateDim(l), nh = stateDim(h);
  auto *B = static_cast<Sumo_Offdiag *>(std::calloc(1, sizeof(Sumo_Offdiag)));
  if (!B) {
    SUMO_FRESH_N("pSumoOffdiagNew", 5, sizeof(Sumo_Offdiag));
    return nullptr;
  }
  B->lower = l;
  B->higher = h;
  const unsigned T = sumo->thread_count;
  B->thread_Y = static_cast<Gan_Matrix *>(std::calloc(T ? T : 1, sizeof(Gan_Matrix)));
  bool ok = B->thread_Y != nullptr && mForm(&B->Y, nl, nh) && mForm(&B->Ywork, nl, nh);
  if (ok) {
    for (unsigned t = 0; t < T && ok; ++t) {
      // Room to spare after each thread's block keeps the blocks of different threads (which
      // they add into for every observation) off shared cache lines.
      ok = gan_mat_form_gen(&B->thread_Y[t], nl, nh, nullptr, (size_t)nl * nh + 16) != nullptr;
      if (ok) B->thread_count = t + 1;
    }
  }
  if (ok) ok = mZero(&B->Y, nl, nh) && mZero(&B->Ywork, nl, nh);
  if (!ok) {
    if (B->thread_Y) freeOffdiag(B); else std::free(B);
    SUMO_FRESH_N("pSumoOffdiagNew", 5, (long)nl * nh * sizeof(double));
    return nullptr;
  }
  return B;
}

// Bytes rounded up to the memory stack's alignment.
size_t stackRound(size_t bytes) { return (bytes + 15) & ~size_t(15); }

// The memory of an observation record: the record and its state arrays, then its data (z, with
// room zdim more values, and N), in that order: z and the room (N's diagonal) are what its
// evaluations read, on neighbouring lines.
struct RecordLayout {
  size_t record, arrays, values, information, room;
  size_t packed;
  RecordLayout(int count, unsigned zdim, bool withRoom)
      : record(stackRound(sizeof(Sumo_Obs))),
        arrays(stackRound(3 * sizeof(void *) * (size_t)count)),
        values(stackRound(sizeof(double) * (zdim ? zdim : 1))),
        information(0),
        room(withRoom ? values : 0),
        packed(zdim ? packedCount(zdim) : 1) {
    information = stackRound(sizeof(double) * packed);
  }
  size_t recordBytes() const { return record + arrays; }
  size_t dataBytes() const { return values + information + room; }
  size_t bytes() const { return recordBytes() + dataBytes(); }
};

// Lays a zeroed record out in mem (its data in data): arrays, z and N formed (their values left to
// the caller, who writes them all), the room's start in *room.
bool formRecord(char *mem, char *data, const RecordLayout &l, int count, unsigned zdim, double **room) {
  auto *o = reinterpret_cast<Sumo_Obs *>(mem);
  std::memset(o, 0, sizeof(Sumo_Obs));
  o->states = reinterpret_cast<Sumo_StateVector **>(mem + l.record);
  o->prev = reinterpret_cast<Sumo_Obs **>(o->states + count);
  o->next = o->prev + count;
  auto *z = reinterpret_cast<double *>(data);
  auto *N = reinterpret_cast<double *>(data + l.values + l.room);
  if (!vFormData(&o->z.values, zdim, z, zdim) || !sFormData(&o->N, zdim, N, unsigned(l.packed)))
    return false;
  o->z.type = SUMO_VECTOR_TYPE_NONE;
  if (room) *room = l.room ? reinterpret_cast<double *>(data + l.values) : nullptr;
  return true;
}

// The states of an observation are distinct.
bool distinctStates(Sumo_StateVector **states, int count) {
  for (int i = 0; i < count; ++i)
    for (int j = 0; j < i; ++j)
      if (states[i] && states[i] == states[j]) return false;
  return true;
}

// Builds an observation record on count states and links it into every list; the caller
// fills in type, function, measurement values and weight. With a memory stack the record, its
// arrays, z, N and (when diagonal is given) room for zdim more values come from one allocation.
Sumo_Obs *pSumoObsBuild(Sumo *sumo, Sumo_StateVector **states, int count, unsigned zdim,
                        Gan_MemoryStack *ms, const char *func, double **diagonal = nullptr) {
  if (!sumo || !states || count <= 0) {
    SUMO_FRESH(func, 32);
    return nullptr;
  }
  if (!distinctStates(states, count)) {
    SUMO_FRESH(func, 7);
    return nullptr;
  }
  Sumo_Obs *o;
  if (ms) {
    const RecordLayout layout(count, zdim, diagonal != nullptr);
    char *mem = static_cast<char *>(alloc(ms, layout.bytes()));
    if (!mem) {
      SUMO_FRESH_N(func, 5, layout.bytes());
      return nullptr;
    }
    o = reinterpret_cast<Sumo_Obs *>(mem);
    if (!formRecord(mem, mem + layout.recordBytes(), layout, count, zdim, diagonal)) {
      SUMO_FRESH(func, 5);
      return nullptr;
    }
  } else {
    o = static_cast<Sumo_Obs *>(std::calloc(1, sizeof(Sumo_Obs)));
    if (o) {
      o->allocated = 1;
      o->states = static_cast<Sumo_StateVector **>(std::calloc((size_t)count, sizeof(void *)));
      o->prev = static_cast<Sumo_Obs **>(std::calloc((size_t)count, sizeof(void *)));
      o->next = static_cast<Sumo_Obs **>(std::calloc((size_t)count, sizeof(void *)));
    }
    // Counted before anything can fail: a record that could not be made leaves the count only too
    // high, which costs the release a walk.
    ++sumo->owning_records;
    if (!o || !o->states || !o->prev || !o->next) {
      if (o) {
        std::free(o->states); std::free(o->prev); std::free(o->next); std::free(o);
      }
      SUMO_FRESH_N(func, 5, sizeof(Sumo_Obs));
      return nullptr;
    }
    if (!pSumoVectorForm(&o->z, zdim, nullptr)) {
      SUMO_ADD(func, 1);
      freeObs(o);
      return nullptr;
    }
    if (!sForm(&o->N, zdim)) {
      SUMO_FRESH(func, 5);
      freeObs(o);
      return nullptr;
    }
    if (diagonal) {
      *diagonal = static_cast<double *>(std::malloc(sizeof(double) * (zdim ? zdim : 1)));
      if (!*diagonal) {
        SUMO_FRESH(func, 5);
        freeObs(o);
        return nullptr;
      }
    }
  }
  o->count = count;
  for (int i = 0; i < count; ++i) o->states[i] = states[i];
  // Head of the optimiser's active list.
  o->list_next = sumo->active;
  if (sumo->active) sumo->active->list_prev = o;
  sumo->active = o;
  ++sumo->layout_version;
  for (int i = 0; i < count; ++i) {
    Sumo_StateVector *s = states[i];
    if (!s) continue;
    Sumo_Obs *old = s->first_obs;
    o->next[i] = old;
    o->prev[i] = nullptr;
    if (old) {
      const int j = obsSlotOf(old, s);
      if (j >= 0) old->prev[j] = o;
    }
    s->first_obs = o;
  }
  mirrorAdded(sumo, false, &o, 1, &zdim, false);
  if (o->allocated) noteOwner(sumo, o);
  sumo->residual_invalid = 1;
  return o;
}

bool checkMeasurement(const Gan_Vector *z, const Gan_SquMatrix *info, const char *func) {
  if (!z || !info) {
    SUMO_FRESH(func, 32);
    return false;
  }
  if (sSizeOf(info) != vRows(z) || vRows(z) == 0) {
    SUMO_FRESH(func, 7);
    return false;
  }
  const unsigned n = vRows(z);
  if (!finite(vData(z), n)) {
    SUMO_FRESH(func, 32);
    return false;
  }
  for (unsigned i = 0; i < n; ++i)
    for (unsigned j = 0; j <= i; ++j)
      if (!std::isfinite(sGet(info, i, j))) {
        SUMO_FRESH(func, 32);
        return false;
      }
  return true;
}

// Unlinks an observation built by pSumoObsBuild again (used when its set-up fails).
void unbuild(Sumo *sumo, Sumo_Obs *o) {
  (void)bDetachObservation(sumo, o);
  if (o->allocated) freeObs(o);
}

bool robustValid(int type, double a, double t) {
  return type != SUMO_OBS_H_ROBUST || (std::isfinite(a) && a > 0.0 && std::isfinite(t) && t >= 0.0);
}

void setRobust(Sumo_Obs *o, int type, double a, double t) {
  if (type != SUMO_OBS_H_ROBUST) return;
  o->a = a;
  o->t = t;
  o->c = (1.0 - 1.0 / a) * t;
}

Sumo_Obs *makeObs(Sumo *sumo, int type, const Gan_Vector *z, const Gan_SquMatrix *info,
                  Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector **states, int count,
                  double a, double t, const char *func) {
  if (!checkMeasurement(z, info, func)) return nullptr;
  if (!fn) {
    SUMO_FRESH(func, 32);
    return nullptr;
  }
  if (!robustValid(type, a, t)) {
    SUMO_FRESH(func, 32);
    return nullptr;
  }
  Sumo_Obs *o = pSumoObsBuild(sumo, states, count, vRows(z), ms, func);
  if (!o) return nullptr;
  o->type = type;
  o->fn = fn;
  std::memcpy(vData(&o->z.values), vData(z), sizeof(double) * vRows(z));
  if (type == SUMO_OBS_F) {
    if (!sInvert(info, &o->N)) {
      SUMO_FRESH(func, 17);
      unbuild(sumo, o);
      return nullptr;
    }
  } else if (!sCopy(info, &o->N)) {
    SUMO_FRESH(func, 5);
    unbuild(sumo, o);
    return nullptr;
  }
  o->diagonal_N = sOffDiagonalZero(&o->N) ? 1 : 0;
  if (o->diagonal_N) {
    // Read by the batched evaluation, which would otherwise touch a line of N per row. Without
    // it the observation is evaluated one at a time.
    const unsigned r = vRows(z);
    o->N_diagonal = static_cast<double *>(alloc(ms, sizeof(double) * r));
    if (o->N_diagonal)
      for (unsigned k = 0; k < r; ++k) o->N_diagonal[k] = sGet(&o->N, k, k);
  }
  setRobust(o, type, a, t);
  return o;
}

// The measurement and information of a scaled observation into its formed record.
void fillScaled(Sumo_Obs *o, int type, const double *z, unsigned rows, double information, Sumo_ObsFunc fn,
                double *diagonal, double a, double t) {
  o->type = type;
  o->fn = fn;
  std::memcpy(vData(&o->z.values), z, sizeof(double) * rows);
  std::memset(o->N.data, 0, sizeof(double) * packedCount(rows));
  for (unsigned k = 0; k < rows; ++k) sSet(&o->N, k, k, information);
  o->diagonal_N = 1;
  o->N_diagonal = diagonal;
  for (unsigned k = 0; k < rows; ++k) diagonal[k] = information;
  setRobust(o, type, a, t);
}

// makeObs for information `information` times the identity: the same record, written straight
// into the observation (no dense matrix to copy, check and scan per observation).
Sumo_Obs *makeScaledObs(Sumo *sumo, int type, const double *z, unsigned rows, double information, Sumo_ObsFunc fn,
                        Gan_MemoryStack *ms, Sumo_StateVector **states, int count, double a, double t,
                        const char *func) {
  if (!z || rows == 0 || !fn || !finite(z, rows) || !std::isfinite(information) || !robustValid(type, a, t)) {
    SUMO_FRESH(func, 32);
    return nullptr;
  }
  double *diagonal = nullptr;
  Sumo_Obs *o = pSumoObsBuild(sumo, states, count, rows, ms, func, &diagonal);
  if (!o) return nullptr;
  fillScaled(o, type, z, rows, information, fn, diagonal, a, t);
  return o;
}

// The record store: records are written once by their job and read by the passes of the same
// place's thread, so a piece a place keeps is in its thread's caches, or at least not in another's.
constexpr size_t kStorePiece = 64 * 1024;
constexpr size_t kStoreKept = 1024;  // pieces of all places (64 MB); more go back to the heap

PlaceStore &recordStore() {
  static PlaceStore *store = new PlaceStore(kStoreKept);
  return *store;
}

// count pieces for the job of place, into the lease and at[0, count); false when they cannot all
// be had (those taken stay with the lease).
bool takePieces(RecordLease &lease, unsigned place, size_t count, char **at) {
  try {
    lease.pieces.reserve(lease.pieces.size() + count);
  } catch (const std::bad_alloc &) {
    return false;
  }
  PlaceStore &store = recordStore();
  for (size_t k = 0; k < count; ++k) {
    at[k] = static_cast<char *>(store.take(place));
    if (!at[k]) at[k] = static_cast<char *>(std::aligned_alloc(64, kStorePiece));
    if (!at[k]) return false;
    lease.pieces.push_back({place, at[k]});
  }
  return true;
}

// What every record of one bSumoObsHScaledMany call shares: a formed record to copy, and the
// information of the largest measurement (information times the identity, and its diagonal),
// whose leading part is every smaller one's (packed lower triangle), made once instead of per record.
struct ScaledProto {
  Sumo_Obs record;
  double *N, *diagonal;
  unsigned rows;  // of N: no record's measurement is longer
  double cFactor;  // 1 - 1/a of the robust constant c (setRobust's), divided once
};

// Where one job's share of bSumoObsHScaledMany's records is: pieces of perPiece records each, the
// share's i-th record at piece i / perPiece.
struct RecordPieces {
  char *const *piece;
  size_t pieces, recordBytes;
  unsigned perPiece;
};

// Walks the records in order (a division per record would cost more than its links).
class RecordCursor {
public:
  RecordCursor(const RecordPieces &r, unsigned i) : m_r(r), m_piece(i / r.perPiece), m_slot(i % r.perPiece) {
    m_at = m_piece < r.pieces ? r.piece[m_piece] + m_slot * r.recordBytes : nullptr;
  }
  Sumo_Obs *get() const { return reinterpret_cast<Sumo_Obs *>(m_at); }
  void advance() {
    if (!m_at) return;
    if (++m_slot < m_r.perPiece) {
      m_at += m_r.recordBytes;
      return;
    }
    m_slot = 0;
    m_at = ++m_piece < m_r.pieces ? m_r.piece[m_piece] : nullptr;
  }

private:
  const RecordPieces &m_r;
  size_t m_piece, m_slot;
  char *m_at;
};

// bSumoObsHScaledMany's share of the records: each filled and linked to its neighbours in the
// order, then finished.
struct ManyJob {
  Sumo_Obs **out;
  unsigned *rows;  // each record's rows, for the list's mirror
  RecordPieces records;     // of records [begin, end)
  Sumo_Obs *before, *after;  // records begin - 1 and end, the neighbouring shares' (or null)
  char *const *data;  // each record's measurement, or null: the caller's, not copied
  const Sumo_ScaledObs *obs;
  unsigned n, begin, end;
  const ScaledProto *proto;
  Sumo_StateVector **states;
  Sumo_Obs *const *first;  // the states' first observations before
  Sumo_Obs *head;           // the active list's head before
  void (*finish)(void *, unsigned, Sumo_Obs *);
  void *user;
  bool checked;  // the caller found every measurement finite
  unsigned bad;  // index of the first invalid measurement of the share, or n
};

// A record copied in whole 16-byte pieces: the string copy a memcpy of this size becomes
// starts slowly, and it runs once per observation.
inline void copyRecord(Sumo_Obs *dst, const Sumo_Obs &src) {
#if defined(__SSE2__)
  constexpr size_t kPieces = sizeof(Sumo_Obs) / 16;
  auto *d = reinterpret_cast<char *>(dst);
  const auto *s = reinterpret_cast<const char *>(&src);
  for (size_t k = 0; k < kPieces; ++k) {
    const __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * k));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16 * k), piece);
  }
  std::memcpy(d + 16 * kPieces, s + 16 * kPieces, sizeof(Sumo_Obs) - 16 * kPieces);
#else
  std::memcpy(static_cast<void *>(dst), &src, sizeof(Sumo_Obs));
#endif
}

Gan_Bool gbFillScaledObs(void *arg) {
  auto *job = static_cast<ManyJob *>(arg);
  const Sumo_Obs &proto = job->proto->record;
  const int count = proto.count;
  const bool robust = proto.type == SUMO_OBS_H_ROBUST;
  const size_t arrays = stackRound(sizeof(Sumo_Obs));
  const size_t bytes = arrays + 3 * sizeof(void *) * size_t(count);
  // The records' lines are fetched for writing a few records ahead: each store would otherwise wait
  // for its line in turn.
  constexpr unsigned kAhead = 6;
  RecordCursor ahead(job->records, 0), next(job->records, 0);
  auto fetch = [&](unsigned i) {
    if (i < job->end) {
      const char *p = reinterpret_cast<const char *>(ahead.get());
      for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b, 1);
    }
    ahead.advance();
  };
  for (unsigned i = job->begin; i < job->begin + kAhead; ++i) fetch(i);
  Sumo_Obs *older = job->before;
  for (unsigned i = job->begin; i < job->end; ++i) {
    fetch(i + kAhead);
    Sumo_Obs *o = next.get();
    next.advance();
    const Sumo_ScaledObs &m = job->obs[i];
    if (!m.z || m.rows == 0 || m.rows > job->proto->rows || (!job->checked && !finite(m.z, m.rows)) ||
        !robustValid(proto.type, proto.a, m.t)) {
      job->bad = i;
      return GAN_TRUE;
    }
    job->out[i] = o;
    job->rows[i] = m.rows;
    // The formed record copied, then what differs: as formRecord and fillScaled leave it.
    copyRecord(o, proto);
    o->states = reinterpret_cast<Sumo_StateVector **>(reinterpret_cast<char *>(o) + arrays);
    o->prev = reinterpret_cast<Sumo_Obs **>(o->states + count);
    o->next = o->prev + count;
    for (int k = 0; k < count; ++k) o->states[k] = job->states[k];
    double *z = const_cast<double *>(m.z);
    if (job->data) {
      z = reinterpret_cast<double *>(job->data[i]);
      std::memcpy(z, m.z, sizeof(double) * m.rows);
    }
    o->z.values.rows = m.rows;
    o->z.values.data = z;
    o->z.values.data_size = m.rows;
    o->N.size = m.rows;
    o->N.data_size = packedCount(m.rows);
    if (robust) {
      o->t = m.t;
      o->c = job->proto->cFactor * m.t;
    }
    // As n calls in order leave them: each new record at the head of every list.
    Sumo_Obs *newer = i + 1 < job->end ? next.get() : job->after;
    o->list_next = i > 0 ? older : job->head;
    o->list_prev = newer;
    for (int k = 0; k < count; ++k) {
      if (!job->states[k]) continue;
      o->next[k] = i > 0 ? older : job->first[k];
      o->prev[k] = newer;
    }
    if (job->finish) job->finish(job->user, i, o);
    older = o;
  }
  return GAN_TRUE;
}

// The record every observation of the call copies, with the shared information of rows rows
// from the stack; false when the memory cannot be had.
bool formScaledProto(ScaledProto &p, int type, unsigned rows, double information, Sumo_ObsFunc fn, int count,
                     double a, Gan_MemoryStack *ms) {
  const unsigned packed = packedCount(rows);
  p.N = static_cast<double *>(alloc(ms, sizeof(double) * packed));
  p.diagonal = static_cast<double *>(alloc(ms, sizeof(double) * rows));
  if (!p.N || !p.diagonal) return false;
  p.rows = rows;
  std::memset(p.N, 0, sizeof(double) * packed);
  for (unsigned k = 0; k < rows; ++k) p.N[sIndex(k, k)] = p.diagonal[k] = information;
  Sumo_Obs &o = p.record;
  std::memset(static_cast<void *>(&o), 0, sizeof(Sumo_Obs));
  if (!vFormData(&o.z.values, rows, p.diagonal, rows) || !sFormData(&o.N, rows, p.N, packed)) return false;
  o.z.type = SUMO_VECTOR_TYPE_NONE;
  o.type = type;
  o.fn = fn;
  o.count = count;
  o.diagonal_N = 1;
  o.N_diagonal = p.diagonal;
  if (type == SUMO_OBS_H_ROBUST) o.a = a;
  p.cFactor = type == SUMO_OBS_H_ROBUST ? 1.0 - 1.0 / a : 0.0;
  return true;
}

// The states of one observation: a few on the stack (no allocation per observation), more on the
// heap.
class StateList {
public:
  void push(Sumo_StateVector *s) {
    if (m_count < kInline) m_inline[m_count] = s;
    else {
      if (m_count == kInline) m_more.assign(m_inline, m_inline + kInline);
      m_more.push_back(s);
    }
    ++m_count;
  }
  Sumo_StateVector **data() { return m_count <= kInline ? m_inline : m_more.data(); }
  int size() const { return int(m_count); }

private:
  static constexpr unsigned kInline = 16;
  Sumo_StateVector *m_inline[kInline] = {};
  std::vector<Sumo_StateVector *> m_more;
  unsigned m_count = 0;
};

// Collects a null-terminated list of states after the first.
bool collect(Sumo_StateVector *first, va_list ap, StateList &out) {
  if (!first) return false;
  out.push(first);
  for (;;) {
    Sumo_StateVector *s = va_arg(ap, Sumo_StateVector *);
    if (!s) break;
    out.push(s);
  }
  return true;
}

// p cleared to zero, or a fresh zeroed T when p is null (allocated then says so).
template <class T>
T *claimZeroed(T *p, bool &allocated, const char *fn) {
  allocated = !p;
  if (p) {
    std::memset(p, 0, sizeof(T));
    return p;
  }
  p = static_cast<T *>(std::calloc(1, sizeof(T)));
  if (!p) SUMO_FRESH_N(fn, 5, sizeof(T));
  return p;
}

// An observation on the null-terminated state list in ap, built by make(states, count).
template <class Make>
Sumo_Obs *makeObsFromList(const char *func, Sumo_StateVector *first, va_list ap, Make make) {
  StateList states;
  if (!collect(first, ap, states)) {
    SUMO_FRESH(func, 32);
    return nullptr;
  }
  Sumo_Obs *o = make(states.data(), states.size());
  if (!o) SUMO_ADD(func, 1);
  return o;
}

}  // namespace

unsigned sumo_detail::stateDim(const Sumo_StateVector *s) { return vRows(&s->x.values); }

// ---------------------------------------------------------------------------------------
// The lists' mirrors

Sumo_ShareCache *sumo_detail::shareCache(Sumo *sumo) {
  if (!sumo->share_cache) {
    auto *c = new (std::nothrow) Sumo_ShareCache;
    if (!c) return nullptr;
    // An empty list is mirrored by empty arrays; records listed before cannot be recovered.
    c->active.valid = sumo->active == nullptr;
    c->eliminated.valid = sumo->eliminated == nullptr;
    sumo->share_cache = c;
  }
  return sumo->share_cache;
}

namespace {

ListMirror *mirrorOf(Sumo *sumo, bool eliminated) {
  Sumo_ShareCache *c = shareCache(sumo);
  if (!c) return nullptr;
  return eliminated ? &c->eliminated : &c->active;
}

void dropMirror(ListMirror &m) {
  m.valid = false;
  m.obs = {};
  m.rows = {};
  m.stretches = {};
}

}  // namespace

const ListMirror *sumo_detail::listMirror(const Sumo *sumo, bool eliminated) {
  const Sumo_ShareCache *c = sumo->share_cache;
  if (!c) return nullptr;
  const ListMirror &m = eliminated ? c->eliminated : c->active;
  const Sumo_Obs *head = eliminated ? sumo->eliminated : sumo->active;
  // The head is checked: a list changed behind the optimiser's back is walked.
  if (!m.valid || (m.obs.empty() ? head != nullptr : m.obs.back() != head)) return nullptr;
  return &m;
}

void sumo_detail::mirrorAdded(Sumo *sumo, bool eliminated, Sumo_Obs *const *obs, size_t n, const unsigned *rows,
                              bool sameStates) {
  if (n == 0) return;
  const bool fresh = !sumo->share_cache;
  ListMirror *m = mirrorOf(sumo, eliminated);
  if (!m) return;
  if (fresh) m->valid = obs[0]->list_next == nullptr;  // the list was empty before these
  if (!m->valid) return;
  try {
    const size_t at = m->obs.size();
    m->obs.insert(m->obs.end(), obs, obs + n);
    if (eliminated) return;  // its walks need the records only
    if (rows) m->rows.insert(m->rows.end(), rows, rows + n);
    else
      for (size_t i = 0; i < n; ++i) m->rows.push_back(vRows(&obs[i]->z.values));
    if (sameStates) m->stretches.push_back(ObsStretch{at, n});
    else
      for (size_t i = 0; i < n; ++i) m->stretches.push_back(ObsStretch{at + i, 1});
  } catch (const std::bad_alloc &) {
    dropMirror(*m);
  }
}

void sumo_detail::mirrorRemoved(Sumo *sumo, const Sumo_Obs *o) {
  Sumo_ShareCache *c = sumo->share_cache;
  if (!c) return;
  ListMirror &m = o->eliminated ? c->eliminated : c->active;
  if (!m.valid) return;
  // The head leaves (a failed set-up, an elimination in list order): the mirror still holds.
  if (m.obs.empty() || m.obs.back() != o) {
    dropMirror(m);
    return;
  }
  m.obs.pop_back();
  if (o->eliminated) return;
  m.rows.pop_back();
  if (--m.stretches.back().n == 0) m.stretches.pop_back();
}

void sumo_detail::mirrorRemovedNewest(Sumo *sumo, Sumo_Obs *const *obs, size_t n) {
  Sumo_ShareCache *c = sumo->share_cache;
  if (!c || !c->active.valid) return;
  ListMirror &m = c->active;
  // One removal that is not the newest drops the mirror, whatever went before it.
  if (m.obs.size() < n || !std::equal(obs, obs + n, m.obs.rbegin())) {
    dropMirror(m);
    return;
  }
  m.obs.resize(m.obs.size() - n);
  m.rows.resize(m.rows.size() - n);
  for (size_t left = n; left;) {
    ObsStretch &st = m.stretches.back();
    const size_t k = std::min(left, st.n);
    st.n -= k;
    left -= k;
    if (st.n == 0) m.stretches.pop_back();
  }
}

// ---------------------------------------------------------------------------------------

Sumo *pSumoForm(Sumo *sumo, QuillonCallbackStruct *callbacks) {
  bool allocated;
  sumo = claimZeroed(sumo, allocated, "pSumoForm");
  if (!sumo) return nullptr;
  sumo->allocated = allocated ? 1 : 0;
  sumo->root = newBranch();
  if (!sumo->root) {
    SUMO_FRESH_N("pSumoForm", 5, sizeof(Sumo_Branch));
    if (allocated) std::free(sumo);
    return nullptr;
  }
  sumo->root->first_index = 0;
  sumo->residual = 0.0;
  sumo->residual_invalid = 1;
  sumo->indices_valid = 1;
  // A missing table or a count of 0 still needs one slot: the work then runs on the
  // calling thread.
  unsigned T = 0;
  if (callbacks && callbacks->numThreads) T = callbacks->numThreads(callbacks->numThreadsPool);
  sumo->thread_count = T ? T : 1;
  return sumo;
}

void vSumoFree(Sumo *sumo, QuillonCallbackStruct *callbacks) {
  if (!sumo) return;
  if (sumo->user_free) sumo->user_free(sumo->user_data);
  if (sumo->root) freeBranch(sumo->root);
  // A missed count would leak here: the records not read must hold nothing.
  const Sumo_ShareCache *c = sumo->share_cache;
  if (sumo->owning_records == 0) {
    assert(ownsOnly(sumo->active, nullptr, 0) && ownsOnly(sumo->eliminated, nullptr, 0));
  } else if (c && c->ownersListed && c->owners.size() == sumo->owning_records) {
    assert(ownsOnly(sumo->active, c->owners.data(), c->owners.size()) &&
           ownsOnly(sumo->eliminated, c->owners.data(), c->owners.size()));
    for (Sumo_Obs *o : c->owners) freeObs(o);
  } else {
    freeListed(sumo, false, callbacks);
    freeListed(sumo, true, callbacks);
  }
  freeRunCaches(sumo);
  freeShareCache(sumo->share_cache);
  freeInfoSnapshot(sumo->info_snapshot);
  const bool allocated = sumo->allocated != 0;
  std::memset(sumo, 0, sizeof(Sumo));
  if (allocated) std::free(sumo);
}

Sumo_Workspace *pWorkspaceForm(Sumo_Workspace *ws) {
  bool allocated;
  ws = claimZeroed(ws, allocated, "pWorkspaceForm");
  if (!ws) return nullptr;
  ws->allocated = allocated ? 1 : 0;
  if (!vForm(&ws->v, 0) || !mForm(&ws->Jz, 0, 0) || !vForm(&ws->u, 0) || !sForm(&ws->W, 0) ||
      !mForm(&ws->T, 0, 0) || !sForm(&ws->S, 0) || !vForm(&ws->t, 0) || !mForm(&ws->M, 0, 0)) {
    vWorkspaceFree(ws);
    SUMO_FRESH("pWorkspaceForm", 5);
    return nullptr;
  }
  return ws;
}

void vWorkspaceFree(Sumo_Workspace *ws) {
  if (!ws) return;
  vFree(&ws->v);
  mFree(&ws->Jz);
  vFree(&ws->u);
  sFree(&ws->W);
  mFree(&ws->T);
  sFree(&ws->S);
  vFree(&ws->t);
  mFree(&ws->M);
  for (unsigned i = 0; i < ws->capacity; ++i) {
    mFree(&ws->J[i]);
    mFree(&ws->WJ[i]);
  }
  std::free(ws->J);
  std::free(ws->WJ);
  std::free(ws->wanted);
  for (unsigned i = 0; i < ws->shadow_capacity; ++i) vFree(&ws->shadow[i].x.values);
  std::free(ws->shadow);
  std::free(ws->shadow_ptr);
  std::free(ws->batch_rows);
  const bool allocated = ws->allocated != 0;
  std::memset(ws, 0, sizeof(Sumo_Workspace));
  if (allocated) std::free(ws);
}

Sumo_Vector *pSumoVectorForm(Sumo_Vector *v, unsigned n, Gan_MemoryStack *ms) {
  bool allocated = false;
  if (!v) {
    v = static_cast<Sumo_Vector *>(ms ? alloc(ms, sizeof(Sumo_Vector)) : std::malloc(sizeof(Sumo_Vector)));
    if (!v) {
      SUMO_FRESH_N("pSumoVectorForm", 5, sizeof(Sumo_Vector));
      return nullptr;
    }
    allocated = !ms;
  }
  std::memset(v, 0, sizeof(Sumo_Vector));
  bool ok;
  if (ms) {
    auto *mem = static_cast<double *>(alloc(ms, sizeof(double) * (n ? n : 1)));
    ok = mem && vFormData(&v->values, n, mem, n);
  } else {
    ok = vForm(&v->values, n);
  }
  if (!ok || !vZero(&v->values, n)) {
    if (!ms) vFree(&v->values);
    if (allocated) std::free(v);
    SUMO_FRESH_N("pSumoVectorForm", 5, sizeof(double) * n);
    return nullptr;
  }
  v->type = SUMO_VECTOR_TYPE_NONE;
  v->allocated = allocated ? 1 : 0;
  return v;
}

void vSumoVectorFree(Sumo_Vector *v) {
  if (!v) return;
  if (v->user_free) v->user_free(v->user_data);
  v->user_free = nullptr;
  v->user_data = nullptr;
  vFree(&v->values);
  if (v->allocated) std::free(v);
}

Gan_Bool bSumoVectorCopy(const Sumo_Vector *src, Sumo_Vector *dst) {
  if (!src || !dst) {
    SUMO_FRESH("bSumoVectorCopy", 32);
    return GAN_FALSE;
  }
  if (!vCopy(&src->values, &dst->values)) {
    SUMO_FRESH("bSumoVectorCopy", 5);
    return GAN_FALSE;
  }
  dst->type = src->type;
  if (dst->user_free) dst->user_free(dst->user_data);
  if (src->user_copy) {
    dst->user_data = src->user_data ? src->user_copy(src->user_data) : nullptr;
    dst->user_free = src->user_free;
    dst->user_copy = src->user_copy;
  } else {
    dst->user_data = src->user_data;
    dst->user_free = nullptr;
    dst->user_copy = nullptr;
  }
  return GAN_TRUE;
}

// ---------------------------------------------------------------------------------------

static Sumo_StateVector *pStateVectorNew(Sumo *sumo, unsigned n, Gan_MemoryStack *ms) {
  const unsigned T = sumo->thread_count;
  const unsigned pn = packedCount(n);
  Sumo_StateVector *s;
  if (ms) {
    // One block for the record's vectors and packed matrices, and the per-thread pairs.
    // Each thread's pair on cache lines of its own: the threads add into them for every
    // observation, and a shared line would bounce between their cores.
    const size_t perThread = (pn + n + 7) & ~(size_t)7;
    const size_t doubles = (size_t)4 * n + 2 * pn + (size_t)T * perThread + 8 + 1;
    s = static_cast<Sumo_StateVector *>(alloc(ms, sizeof(Sumo_StateVector)));
    auto *mem = s ? static_cast<double *>(alloc(ms, doubles * sizeof(double))) : nullptr;
    auto *ti = mem ? static_cast<Sumo_ThreadInfo *>(alloc(ms, sizeof(Sumo_ThreadInfo) * T)) : nullptr;
    if (!s || !mem || !ti) {
      SUMO_FRESH_N("pStateVectorNew", 5, sizeof(Sumo_StateVector) + doubles * sizeof(double));
      return nullptr;
    }
    std::memset(s, 0, sizeof(Sumo_StateVector));
    std::memset(ti, 0, sizeof(Sumo_ThreadInfo) * T);
    s->thread_info = ti;
    double *p = mem;
    bool ok = vFormData(&s->x.values, n, p, n); p += n;
    ok = ok && vFormData(&s->x_old, n, p, n); p += n;
    ok = ok && vFormData(&s->b, n, p, n); p += n;
    ok = ok && vFormData(&s->bwork, n, p, n); p += n;
    ok = ok && sFormData(&s->A, n, p, pn); p += pn;
    ok = ok && sFormData(&s->Awork, n, p, pn); p += pn;
    p = reinterpret_cast<double *>((reinterpret_cast<uintptr_t>(p) + 63) & ~(uintptr_t)63);
    for (unsigned t = 0; t < T && ok; ++t) {
      ok = sFormData(&ti[t].A, n, p, pn);
      ok = ok && vFormData(&ti[t].b, n, p + pn, n);
      p += perThread;
      if (ok) s->thread_count = t + 1;
    }
    if (!ok) {
      SUMO_FRESH("pStateVectorNew", 5);
      return nullptr;
    }
  } else {
    s = static_cast<Sumo_StateVector *>(std::calloc(1, sizeof(Sumo_StateVector)));
    if (!s) {
      SUMO_FRESH_N("pStateVectorNew", 5, sizeof(Sumo_StateVector));
      return nullptr;
    }
    s->allocated = 1;
    s->thread_info = static_cast<Sumo_ThreadInfo *>(std::calloc(T, sizeof(Sumo_ThreadInfo)));
    bool ok = s->thread_info && vForm(&s->x.values, n) && vForm(&s->x_old, n) && vForm(&s->b, n) &&
              vForm(&s->bwork, n) && sForm(&s->A, n) && sForm(&s->Awork, n);
    for (unsigned t = 0; t < T && ok; ++t) {
      ok = sForm(&s->thread_info[t].A, n) && vForm(&s->thread_info[t].b, n);
      s->thread_count = t + 1;
    }
    if (!ok) {
      freeState(s);
      SUMO_FRESH_N("pStateVectorNew", 5, sizeof(double) * (4 * n + 2 * pn));
      return nullptr;
    }
  }
  vZero(&s->x.values, n);
  vZero(&s->x_old, n);
  s->x.type = SUMO_VECTOR_TYPE_NONE;
  s->index = -1;
  s->step = 1e-7;
  return s;
}

Sumo_StateVector *pSumoStateVectorNew(Sumo *sumo, Sumo_Branch *branch, unsigned n,
                                      Gan_MemoryStack *ms, QuillonCallbackStruct *callbacks) {
  (void)callbacks;
  if (!sumo) {
    SUMO_FRESH("pSumoStateVectorNew", 32);
    return nullptr;
  }
  if (!branch) branch = sumo->root;
  Sumo_StateVector *s = pStateVectorNew(sumo, n, ms);
  if (!s) {
    SUMO_ADD("pSumoStateVectorNew", 1);
    return nullptr;
  }
  s->prev = branch->last;
  if (branch->last) branch->last->next = s; else branch->first = s;
  branch->last = s;
  return s;
}

Gan_Bool bSumoStateVectorInit(Sumo *sumo, Sumo_StateVector *s, const Gan_Vector *init) {
  if (!sumo || !s) {
    SUMO_FRESH("bSumoStateVectorInit", 32);
    return GAN_FALSE;
  }
  if (init) {
    if (!finite(vData(init), vRows(init))) {
      SUMO_FRESH("bSumoStateVectorInit", 32);
      return GAN_FALSE;
    }
    if ((s->row || s->col) && vRows(init) != stateDim(s)) {
      SUMO_FRESH("bSumoStateVectorInit", 7);  // blocks already sized for the old dimension
      return GAN_FALSE;
    }
    if (!vCopy(init, &s->x.values)) {
      SUMO_FRESH("bSumoStateVectorInit", 5);
      return GAN_FALSE;
    }
  } else if (!finite(vData(&s->x.values), stateDim(s))) {
    SUMO_FRESH("bSumoStateVectorInit", 32);
    return GAN_FALSE;
  }
  const unsigned n = stateDim(s);
  bool ok = sZero(&s->A, n) && vZero(&s->b, n) && vSize(&s->x_old, n) && sSize(&s->Awork, n) &&
            vSize(&s->bwork, n);
  for (unsigned t = 0; t < s->thread_count && ok; ++t)
    ok = sZero(&s->thread_info[t].A, n) && vZero(&s->thread_info[t].b, n);
  if (!ok) {
    SUMO_FRESH("bSumoStateVectorInit", 5);
    return GAN_FALSE;
  }
  s->active = 1;
  sumo->indices_valid = 0;
  // Observations on this state now take part in the residual.
  sumo->residual_invalid = 1;
  return GAN_TRUE;
}

void *sumo_detail::PlaceStore::take(unsigned place) {
  if (place >= kPlaces) return nullptr;
  Place &p = m_places[place];
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.pieces.empty()) return nullptr;
  void *piece = p.pieces.back();
  p.pieces.pop_back();
  m_kept.fetch_sub(1, std::memory_order_relaxed);
  return piece;
}

bool sumo_detail::PlaceStore::give(unsigned place, void *piece) {
  if (place >= kPlaces) return false;
  if (m_kept.fetch_add(1, std::memory_order_relaxed) < m_cap) {
    Place &p = m_places[place];
    try {
      std::lock_guard<std::mutex> lock(p.mutex);
      p.pieces.push_back(piece);
      return true;
    } catch (const std::bad_alloc &) {
    }
  }
  m_kept.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

size_t sumo_detail::PlaceStore::kept(unsigned place) {
  if (place >= kPlaces) return 0;
  Place &p = m_places[place];
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.pieces.size();
}

sumo_detail::RecordLease::~RecordLease() {
  // Last taken, first given back: a place then takes its pieces in the order it used them.
  PlaceStore &store = recordStore();
  for (size_t k = pieces.size(); k-- > 0;)
    if (!store.give(pieces[k].place, pieces[k].memory)) std::free(pieces[k].memory);
}

Sumo_Branch *pSumoBranchNewFromState(Sumo *sumo, Sumo_StateVector *s) {
  if (!sumo || !s) {
    SUMO_FRESH("pSumoBranchNewFromState", 32);
    return nullptr;
  }
  Sumo_Branch *b = newBranch();
  if (!b) {
    SUMO_FRESH_N("pSumoBranchNewFromState", 5, sizeof(Sumo_Branch));
    return nullptr;
  }
  Sumo_Branch **tail = &s->sub_branch;
  while (*tail) tail = &(*tail)->sub_next;
  *tail = b;
  sumo->indices_valid = 0;
  return b;
}

unsigned uiSumoStateObsCount(const Sumo_StateVector *s) {
  unsigned n = 0;
  for (const Sumo_Obs *o = s ? s->first_obs : nullptr; o;) {
    ++n;
    const int i = obsSlotOf(o, s);
    o = i >= 0 ? o->next[i] : nullptr;
  }
  return n;
}

Sumo_Vector *pSumoStateVectorValues(Sumo_StateVector *s) { return s ? &s->x : nullptr; }

Gan_SquMatrix *pSumoStateVectorInformation(Sumo_StateVector *s) { return s ? &s->A : nullptr; }

// ---------------------------------------------------------------------------------------

Sumo_Obs *pSumoObsH(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *info, Sumo_ObsFunc fn,
                    Gan_MemoryStack *ms, Sumo_StateVector **states, int count) {
  return makeObs(sumo, SUMO_OBS_H, z, info, fn, ms, states, count, 0.0, 0.0, "pSumoObsH");
}

Sumo_Obs *pSumoObsHRobust(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *info,
                          Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector **states,
                          double a, double t, int count) {
  return makeObs(sumo, SUMO_OBS_H_ROBUST, z, info, fn, ms, states, count, a, t, "pSumoObsHRobust");
}

Gan_Bool bSumoObsHScaledMany(Sumo *sumo, const Sumo_ScaledObs *obs, unsigned n, double information, Sumo_ObsFunc fn,
                             Gan_MemoryStack *ms, Sumo_StateVector **states, int count, double a,
                             void (*finish)(void *user, unsigned i, Sumo_Obs *o), void *user, Sumo_Obs **out,
                             QuillonCallbackStruct *callbacks, bool borrowMeasurements, bool finiteChecked,
                             unsigned mostRows) {
  const int type = a != 0.0 ? SUMO_OBS_H_ROBUST : SUMO_OBS_H;
  const char *func = a != 0.0 ? "pSumoObsHRobust" : "pSumoObsH";
  if (n == 0) return GAN_TRUE;
  if (!sumo || !states || count <= 0 || !obs || !out || !fn || !std::isfinite(information) ||
      !robustValid(type, a, 0.0)) {
    SUMO_FRESH(func, 32);
    return GAN_FALSE;
  }
  if (!distinctStates(states, count)) {
    SUMO_FRESH(func, 7);
    return GAN_FALSE;
  }
  if (!ms) {
    for (unsigned i = 0; i < n; ++i) {
      out[i] = makeScaledObs(sumo, type, obs[i].z, obs[i].rows, information, fn, nullptr, states, count, a, obs[i].t,
                             func);
      if (!out[i]) return GAN_FALSE;
      if (finish) finish(user, i, out[i]);
    }
    return GAN_TRUE;
  }
  // The stack is not shared between threads: the memory is taken here, the copied measurements
  // in pieces of about kPiece bytes (a call per record costs more than the record's carving). The
  // records, all of one size, are placed by the jobs in pieces of perPiece records, each job's
  // from the record store's pieces of its place (or from the stack when the store cannot serve),
  // so that a share's records lie together for the walks along the lists.
  constexpr size_t kPiece = 64 * 1024;
  const size_t recordBytes = RecordLayout(count, 1, false).recordBytes();
  const unsigned perPiece = unsigned(std::max<size_t>(1, kStorePiece / recordBytes));
  // Shares of at least kPerJob records: below that a hand-off costs more than it saves. The
  // records do not depend on the split.
  constexpr unsigned kPerJob = 512;
  const unsigned T = std::max(1u, std::min(sumo->thread_count, n / kPerJob));
  auto shareBegin = [&](unsigned t) { return unsigned((unsigned long long)n * t / T); };
  auto piecesOf = [&](unsigned t) { return (shareBegin(t + 1) - shareBegin(t) + perPiece - 1) / perPiece; };
  std::vector<char *> data, pieces;
  std::vector<size_t> firstPiece;
  std::vector<unsigned> rows;
  std::vector<Sumo_Obs *> first;
  std::vector<ManyJob> jobs;
  std::vector<void *> args;
  unsigned most = std::max(1u, mostRows);
  try {
    if (!borrowMeasurements) data.resize(n);
    rows.resize(n);
    firstPiece.resize(T + 1);
    for (unsigned t = 0; t < T; ++t) firstPiece[t + 1] = firstPiece[t] + piecesOf(t);
    pieces.resize(firstPiece[T]);
    jobs.resize(T);
    args.resize(T);
    for (int k = 0; k < count; ++k) first.push_back(states[k] ? states[k]->first_obs : nullptr);
    if (mostRows == 0)
      for (unsigned i = 0; i < n; ++i) most = std::max(most, obs[i].rows);
  } catch (const std::bad_alloc &) {
    SUMO_FRESH(func, 5);
    return GAN_FALSE;
  }
  ScaledProto proto;
  if (!formScaledProto(proto, type, most, information, fn, count, a, ms)) {
    SUMO_FRESH(func, 5);
    return GAN_FALSE;
  }
  Sumo_ShareCache *cache = perPiece * recordBytes <= kStorePiece ? shareCache(sumo) : nullptr;
  for (unsigned t = 0; t < T; ++t) {
    char **at = pieces.data() + firstPiece[t];
    const size_t need = firstPiece[t + 1] - firstPiece[t];
    if (cache && takePieces(cache->records, t, need, at)) continue;
    for (size_t k = 0, left = shareBegin(t + 1) - shareBegin(t); k < need; ++k, left -= perPiece) {
      const size_t bytes = recordBytes * std::min<size_t>(perPiece, left);
      at[k] = static_cast<char *>(alloc(ms, bytes));
      if (!at[k]) {
        SUMO_FRESH_N(func, 5, bytes);
        return GAN_FALSE;
      }
    }
  }
  auto bytesOf = [&](unsigned k) { return stackRound(sizeof(double) * (obs[k].rows ? obs[k].rows : 1)); };
  if (!borrowMeasurements)
    for (unsigned i = 0; i < n;) {
      unsigned e = i;
      size_t bytes = 0;
      do bytes += bytesOf(e++);
      while (e < n && bytes < kPiece);
      auto *p = static_cast<char *>(alloc(ms, bytes));
      if (!p) {
        SUMO_FRESH_N(func, 5, bytes);
        return GAN_FALSE;
      }
      for (; i < e; ++i) {
        data[i] = p;
        p += bytesOf(i);
      }
    }
  for (unsigned t = 0; t < T; ++t) {
    const RecordPieces r{pieces.data() + firstPiece[t], firstPiece[t + 1] - firstPiece[t], recordBytes, perPiece};
    jobs[t] = ManyJob{out, rows.data(), r, nullptr, nullptr, borrowMeasurements ? nullptr : data.data(), obs, n,
                      shareBegin(t), shareBegin(t + 1), &proto, states, first.data(), sumo->active, finish, user,
                      finiteChecked, n};
    args[t] = &jobs[t];
  }
  // Each share's neighbours across its ends.
  for (unsigned t = 0; t + 1 < T; ++t) {
    const unsigned last = jobs[t].end - jobs[t].begin - 1;
    jobs[t].after = RecordCursor(jobs[t + 1].records, 0).get();
    jobs[t + 1].before = RecordCursor(jobs[t].records, last).get();
  }
  if (!runJobs(T > 1 ? callbacks : nullptr, T, gbFillScaledObs, args.data(), func, SUMO_SOURCE)) return GAN_FALSE;
  for (const ManyJob &job : jobs)
    if (job.bad != n) {
      SUMO_FRESH(func, 32);
      return GAN_FALSE;
    }
  // Nothing outside the new records is linked until every one is valid.
  if (sumo->active) sumo->active->list_prev = out[0];
  sumo->active = out[n - 1];
  ++sumo->layout_version;
  for (int k = 0; k < count; ++k) {
    Sumo_StateVector *s = states[k];
    if (!s) continue;
    if (Sumo_Obs *old = s->first_obs) {
      const int j = obsSlotOf(old, s);
      if (j >= 0) old->prev[j] = out[0];
    }
    s->first_obs = out[n - 1];
  }
  mirrorAdded(sumo, false, out, n, rows.data(), true);
  sumo->residual_invalid = 1;
  return GAN_TRUE;
}

Sumo_Obs *pSumoObsF(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *info, Sumo_ObsFunc fn,
                    Gan_MemoryStack *ms, Sumo_StateVector **states, int count) {
  return makeObs(sumo, SUMO_OBS_F, z, info, fn, ms, states, count, 0.0, 0.0, "pSumoObsF");
}

Sumo_Obs *pSumoObsH_va(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *info,
                       Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector *state, ...) {
  va_list ap;
  va_start(ap, state);
  Sumo_Obs *o = makeObsFromList("pSumoObsH_va", state, ap, [&](Sumo_StateVector **s, int n) {
    return pSumoObsH(sumo, z, info, fn, ms, s, n);
  });
  va_end(ap);
  return o;
}

Sumo_Obs *pSumoObsHRobust_va(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *info,
                             Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector *state,
                             double a, double t, ...) {
  va_list ap;
  va_start(ap, t);
  Sumo_Obs *o = makeObsFromList("pSumoObsHRobust_va", state, ap, [&](Sumo_StateVector **s, int n) {
    return pSumoObsHRobust(sumo, z, info, fn, ms, s, a, t, n);
  });
  va_end(ap);
  return o;
}

Sumo_Obs *pSumoObsF_va(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *info,
                       Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector *state, ...) {
  va_list ap;
  va_start(ap, state);
  Sumo_Obs *o = makeObsFromList("pSumoObsF_va", state, ap, [&](Sumo_StateVector **s, int n) {
    return pSumoObsF(sumo, z, info, fn, ms, s, n);
  });
  va_end(ap);
  return o;
}

Sumo_Obs *pSumoObsGetNext_state(const Sumo_Obs *obs, const Sumo_StateVector *s) {
  if (!obs) return nullptr;
  const int i = obsSlotOf(obs, s);
  if (i < 0) {
    SUMO_FRESH("pSumoObsGetNext_state", 7);
    return nullptr;
  }
  return obs->next[i];
}

// ---------------------------------------------------------------------------------------

Gan_Bool bSumoSetStateIndices(Sumo *sumo) {
  if (!sumo || !sumo->root) {
    SUMO_FRESH("bSumoSetStateIndices", 32);
    return GAN_FALSE;
  }
  int inactive = 0;
  if (uiSetStateVectorIndices(sumo->root, 0, &inactive) < 0) {
    SUMO_FRESH("bSumoSetStateIndices", 1);
    return GAN_FALSE;
  }
  sumo->indices_valid = 1;
  return GAN_TRUE;
}

Gan_Bool bSumoOffdiagSearchGen(Sumo *sumo, Sumo_StateVector *l, Sumo_StateVector *h, int create,
                               Sumo_Offdiag *hint, Sumo_Offdiag **found) {
  if (!sumo || !l || !h || !found) {
    SUMO_FRESH("bSumoOffdiagSearchGen", 32);
    return GAN_FALSE;
  }
  *found = nullptr;
  const int hi = h->index, li = l->index;
  // Position in l's row list: the block found, or the neighbours of the insertion point.
  Sumo_Offdiag *rowPrev = nullptr, *rowNext = nullptr;
  bool haveRowPos = false;
  Sumo_Offdiag *colPrev = nullptr, *colNext = nullptr;
  bool haveColPos = false;
  if (hint && hint->lower == l) {
    Sumo_Offdiag *cur = hint;
    while (cur && cur->higher->index < hi) { rowPrev = cur; cur = cur->row_next; }
    if (cur == hint) {
      while (cur && cur->higher->index > hi) { rowNext = cur; cur = cur->row_prev; }
      if (cur && cur->higher == h) { *found = cur; return GAN_TRUE; }
      rowPrev = cur;  // cur has a lower partner index, or is null (head)
    } else {
      if (cur && cur->higher == h) { *found = cur; return GAN_TRUE; }
      rowNext = cur;
    }
    haveRowPos = true;
  } else if (hint && hint->higher == h) {
    Sumo_Offdiag *cur = hint;
    while (cur && cur->lower->index > li) { colPrev = cur; cur = cur->col_next; }
    if (cur == hint) {
      while (cur && cur->lower->index < li) { colNext = cur; cur = cur->col_prev; }
      if (cur && cur->lower == l) { *found = cur; return GAN_TRUE; }
      colPrev = cur;
    } else {
      if (cur && cur->lower == l) { *found = cur; return GAN_TRUE; }
      colNext = cur;
    }
    haveColPos = true;
  } else {
    Sumo_Offdiag *cur = l->row;
    while (cur && cur->higher->index < hi) { rowPrev = cur; cur = cur->row_next; }
    if (cur && cur->higher == h) { *found = cur; return GAN_TRUE; }
    rowNext = cur;
    haveRowPos = true;
  }
  if (!create || stateDim(l) == 0 || stateDim(h) == 0) return GAN_TRUE;
  Sumo_Offdiag *B = pSumoOffdiagNew(sumo, l, h);
  if (!B) {
    SUMO_ADD("bSumoOffdiagSearchGen", 1);
    return GAN_FALSE;
  }
  if (haveRowPos) {
    B->row_prev = rowPrev;
    B->row_next = rowNext;
    if (rowPrev) rowPrev->row_next = B; else l->row = B;
    if (rowNext) rowNext->row_prev = B;
    linkColumn(B);
  } else if (haveColPos) {
    B->col_prev = colPrev;
    B->col_next = colNext;
    if (colPrev) colPrev->col_next = B; else h->col = B;
    if (colNext) colNext->col_prev = B;
    linkRow(B);
  }
  *found = B;
  return GAN_TRUE;
}

namespace {

bool sbSumoObsCreateOffdiagBlocks(Sumo *sumo, Sumo_Obs *o) {
  Sumo_Offdiag *last = nullptr;
  for (int i = 0; i < o->count; ++i)
    for (int j = i + 1; j < o->count; ++j) {
      Sumo_StateVector *a = o->states[i], *b = o->states[j];
      if (a->index > b->index) std::swap(a, b);
      Sumo_Offdiag *found = nullptr;
      if (!bSumoOffdiagSearchGen(sumo, a, b, 1, last, &found)) return false;
      if (found) last = found;
    }
  return true;
}

}  // namespace

Gan_Bool bSumoCreateOffdiagBlocksBranch(Sumo *sumo, Sumo_Branch *root, int *first, int *last) {
  if (!sumo || !root || !first || !last) {
    SUMO_FRESH("bSumoCreateOffdiagBlocksBranch", 32);
    return GAN_FALSE;
  }
  if (!sumo->indices_valid && !bSumoSetStateIndices(sumo)) {
    SUMO_ADD("bSumoCreateOffdiagBlocksBranch", 1);
    return GAN_FALSE;
  }
  const Sumo_Obs *previous = nullptr;  // the last one whose blocks were made
  // Neighbours on the same states (a region's pixel observations) need no new search.
  auto create = [&](Sumo_Obs *o) {
    if (previous && sameStates(previous, o)) return true;
    previous = o;
    return sbSumoObsCreateOffdiagBlocks(sumo, o);
  };
  bool ok = true;
  // The walks the passes keep, made here once for both: on several threads the shares' (their runs
  // are then listed on the pool by the first pass), on one its runs, whose members share their
  // first one's states, so that only each step's first observation is read again.
  const unsigned T = sumo->thread_count;
  // On several threads the mirror's stretches give the states without a walk of the records.
  const ListMirror *mirror = T > 1 ? listMirror(sumo, false) : nullptr;
  const std::vector<Sumo_Obs *> *qualifying = T > 1 && !mirror ? activeQualifying(sumo, T) : nullptr;
  const std::vector<ShareRuns> *kept = T == 1 ? activeRuns(sumo, 1) : nullptr;
  if (mirror) {
    for (size_t k = mirror->stretches.size(); k-- > 0 && ok;) {
      Sumo_Obs *o = mirror->obs[mirror->stretches[k].begin];
      if (obsQualifies(o)) ok = create(o);
    }
  } else if (qualifying) {
    for (Sumo_Obs *o : *qualifying)
      if (ok) ok = create(o);
  } else if (kept) {
    for (const ShareRuns &runs : *kept)
      for (const RunStep &step : runs.steps)
        if (ok) ok = create(runs.members[step.first]);
  } else {
    for (Sumo_Obs *o = sumo->active; o && ok; o = o->list_next)
      if (obsQualifies(o)) ok = create(o);
  }
  if (!ok) {
    SUMO_ADD("bSumoCreateOffdiagBlocksBranch", 1);
    return GAN_FALSE;
  }
  *first = 0;
  *last = -1;
  return GAN_TRUE;
}

Gan_Bool bDetachObservation(Sumo *sumo, Sumo_Obs *o) {
  // Its owner may free the record after: the release no longer knows that every record it must
  // free is still listed.
  if (sumo && sumo->share_cache) sumo->share_cache->ownersListed = false;
  return sumo_detail::unlinkObservation(sumo, o) ? GAN_TRUE : GAN_FALSE;
}

bool sumo_detail::unlinkObservation(Sumo *sumo, Sumo_Obs *o) {
  if (!sumo || !o) {
    SUMO_FRESH("bDetachObservation", 32);
    return false;
  }
  ++sumo->layout_version;
  mirrorRemoved(sumo, o);
  Sumo_Obs **head = o->eliminated ? &sumo->eliminated : &sumo->active;
  if (o->list_prev) o->list_prev->list_next = o->list_next; else if (*head == o) *head = o->list_next;
  if (o->list_next) o->list_next->list_prev = o->list_prev;
  o->list_prev = o->list_next = nullptr;
  for (int i = 0; i < o->count; ++i) {
    Sumo_StateVector *s = o->states[i];
    if (!s) continue;
    Sumo_Obs *p = o->prev[i], *n = o->next[i];
    if (p) {
      const int j = obsSlotOf(p, s);
      if (j < 0) {
        SUMO_FRESH("bDetachObservation", 7);
        return false;
      }
      p->next[j] = n;
    } else if (s->first_obs == o) {
      s->first_obs = n;
    } else if (s->first_elim_obs == o) {
      s->first_elim_obs = n;
    }
    if (n) {
      const int k = obsSlotOf(n, s);
      if (k < 0) {
        SUMO_FRESH("bDetachObservation", 7);
        return false;
      }
      n->prev[k] = p;
    }
    o->prev[i] = o->next[i] = nullptr;
  }
  return true;
}
