/*
 * Backs the optimiser's thread and semaphore callbacks with the standard library and checks its
 * internal arrays against its linked lists. callbacksWithThreads builds one callback table per
 * thread count on first request and returns the same table afterwards; the tables share a single
 * thread pool but each has its own count. Thread ids are keys into that pool, and semaphore
 * handles are heap objects that live from create to destroy. The list checks read the optimiser's
 * state directly, and one of them switches the active mirror off and on again to compare two ways
 * of cutting shares. The remaining helpers own Gandalf vectors and matrices or copy out the error
 * trace.
 */
#include "harness.h"

#include "sumo/sumo_internal.h"

#include <algorithm>

#include "common/tworker_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace optimiser_test {
namespace {

struct Semaphore {
  std::mutex m;
  std::condition_variable cv;
  long count;
  long max;
};

// One pool of threads behind every table: the core's worker pool is process-wide and may
// free a worker's thread through a later table than the one that made it.
struct ThreadPool {
  std::mutex m;
  std::map<int, std::thread> threads;
  int next = 0;
};

// Each table's numThreadsPool points at one of these, which is how a single numThreads function
// can give a different answer per table.
struct Count {
  unsigned n;
};

// The lock covers both taking the id and storing the thread, so a concurrent destroyThread cannot
// see an id whose entry is not in the map yet. Ids count up from 0 and are not reused.
Gan_Bool createThread(void *pool, int *id, VexaThreadFunction fn, void *arg) {
  auto *p = static_cast<ThreadPool *>(pool);
  std::lock_guard<std::mutex> lock(p->m);
  *id = p->next++;
  p->threads.emplace(*id, std::thread([fn, arg] { fn(arg); }));
  return GAN_TRUE;
}

Gan_Bool destroyThread(void *pool, int id) {
  auto *p = static_cast<ThreadPool *>(pool);
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(p->m);
    auto it = p->threads.find(id);
    // An id that was never issued, or was already destroyed, reports failure instead of joining.
    if (it == p->threads.end()) return GAN_FALSE;
    t = std::move(it->second);
    p->threads.erase(it);
  }
  // The join runs after the lock is released: a worker that calls createThread or destroyThread
  // while finishing would otherwise deadlock against it.
  t.join();
  return GAN_TRUE;
}

Gan_Bool createSemaphore(void *, VexaSemaphoreHandle *h, long init, long max) {
  auto *s = new Semaphore;
  s->count = init;
  s->max = max;
  *h = reinterpret_cast<VexaSemaphoreHandle>(s);
  return GAN_TRUE;
}

Gan_Bool lockSemaphore(void *, VexaSemaphoreHandle h) {
  auto *s = reinterpret_cast<Semaphore *>(h);
  std::unique_lock<std::mutex> lock(s->m);
  // The predicate absorbs spurious wakeups, and lets an unlock that came before this wait be
  // consumed without blocking.
  s->cv.wait(lock, [s] { return s->count > 0; });
  --s->count;
  return GAN_TRUE;
}

Gan_Bool unlockSemaphore(void *, VexaSemaphoreHandle h) {
  auto *s = reinterpret_cast<Semaphore *>(h);
  {
    std::lock_guard<std::mutex> lock(s->m);
    // The count saturates at max: with max 1, two unlocks in a row still let only one locker
    // through.
    if (s->count < s->max) ++s->count;
  }
  s->cv.notify_one();
  return GAN_TRUE;
}

Gan_Bool destroySemaphore(void *, VexaSemaphoreHandle h) {
  delete reinterpret_cast<Semaphore *>(h);
  return GAN_TRUE;
}

unsigned numThreads(void *c) { return static_cast<Count *>(c)->n; }

ThreadPool &threadPool() {
  // Never deleted, since destroying a map that still holds a joinable std::thread would terminate
  // the process.
  static ThreadPool *pool = new ThreadPool;  // outlives the pool's teardown at exit
  return *pool;
}

// Empties the core's worker pool after the last test, joining every worker thread.
class PoolTeardown : public ::testing::Environment {
 public:
  void TearDown() override { vThreadedWorkerPoolFree(); }
};
// The variable exists so that registration runs during static initialisation, ahead of the test
// run. GoogleTest owns the environment and deletes it.
const ::testing::Environment *const kTeardown =
    ::testing::AddGlobalTestEnvironment(new PoolTeardown);

}  // namespace

QuillonCallbackStruct *callbacksWithThreads(unsigned threads) {
  static std::mutex m;
  static std::map<unsigned, std::unique_ptr<QuillonCallbackStruct>> tables;
  static std::map<unsigned, std::unique_ptr<Count>> counts;
  std::lock_guard<std::mutex> lock(m);
  auto &slot = tables[threads];
  if (!slot) {
    ThreadPool *pool = &threadPool();
    auto &count = counts[threads];
    // Held on the heap and kept in a static map, so the address stored in numThreadsPool stays
    // valid as more tables are added.
    count = std::make_unique<Count>(Count{threads});
    slot = std::make_unique<QuillonCallbackStruct>();
    *slot = QuillonCallbackStruct{};
    slot->createThread = createThread;
    slot->destroyThread = destroyThread;
    // Shared by every table, so destroyThread finds an id that was issued through another one.
    slot->threadPool = pool;
    slot->createSemaphore = createSemaphore;
    slot->lockSemaphore = lockSemaphore;
    slot->unlockSemaphore = unlockSemaphore;
    slot->destroySemaphore = destroySemaphore;
    slot->numThreads = numThreads;
    slot->numThreadsPool = count.get();
  }
  return slot.get();
}

std::vector<TraceRecord> trace() {
  std::vector<TraceRecord> out;
  const int n = gan_err_get_error_count();
  for (int i = 0; i < n; ++i) {
    Gan_ErrorRecord r;
    if (gan_err_get_error(i, &r)) out.push_back({r.func_name, r.code, r.file_name});
  }
  return out;
}

int topCode() { return gan_err_get_top_code(); }

Vec::Vec(const std::vector<double> &x) {
  gan_vec_form_gen(&v, x.size(), nullptr, 0);
  for (size_t i = 0; i < x.size(); ++i) v.data[i] = x[i];
}
Vec::~Vec() { gan_vec_free(&v); }

Sym::Sym(unsigned n) { gan_squmat_fill_zero_q(gan_symmat_form_gen(&s, n, nullptr, 0), GAN_SYMMETRIC_MATRIX, n); }
// Reads just the lower triangle, diagonal included: for n = 2 and {1, 2, 2, 5} it takes elements
// 0, 2 and 3.
Sym::Sym(unsigned n, const std::vector<double> &full) : Sym(n) {
  for (unsigned i = 0; i < n; ++i)
    for (unsigned j = 0; j <= i; ++j) set(i, j, full[i * n + j]);
}
Sym::~Sym() { gan_squmat_free(&s); }
void Sym::set(unsigned i, unsigned j, double x) { gan_squmat_set_el(&s, i, j, x); }
double Sym::get(unsigned i, unsigned j) const { return gan_squmat_get_el(&s, i, j); }

void expectMirrorsHold(const Sumo &sumo, const std::string &after) {
  for (bool eliminated : {false, true}) {
    const sumo_detail::ListMirror *m = sumo_detail::listMirror(&sumo, eliminated);
    // No mirror means the arrays make no claim for this list, so there is nothing to check.
    if (!m) continue;
    std::vector<Sumo_Obs *> walked;
    for (Sumo_Obs *o = eliminated ? sumo.eliminated : sumo.active; o; o = o->list_next) walked.push_back(o);
    // The arrays run opposite to the list: a list A, B, C must be stored as C, B, A.
    EXPECT_EQ(std::vector<Sumo_Obs *>(m->obs.rbegin(), m->obs.rend()), walked) << after << ", " << eliminated;
    if (eliminated) continue;
    ASSERT_EQ(m->rows.size(), m->obs.size()) << after;
    // Where the next stretch has to begin. Stretches must tile the records without gap or overlap:
    // (begin 0, n 3) then (begin 3, n 2) covers five records.
    size_t next = 0;
    for (const sumo_detail::ObsStretch &st : m->stretches) {
      ASSERT_EQ(st.begin, next) << after;
      ASSERT_GT(st.n, 0u) << after;
      ASSERT_LE(st.begin + st.n, m->obs.size()) << after;
      for (size_t i = st.begin; i < st.begin + st.n; ++i) {
        EXPECT_EQ(m->rows[i], m->obs[i]->z.values.rows) << after << ", record " << i;
        EXPECT_TRUE(sumo_detail::sameStates(m->obs[st.begin], m->obs[i])) << after << ", record " << i;
      }
      next = st.begin + st.n;
    }
    EXPECT_EQ(next, m->obs.size()) << after;
  }
}

void dropActiveMirror(Sumo &sumo) {
  // Clears just the flag and leaves the arrays as they are, which lets expectSharesWalkedAlike
  // turn them back on.
  if (sumo.share_cache) sumo.share_cache->active.valid = false;
}

// T must be at least 1, since the row bound below divides by it.
bool expectSharesWalkedAlike(Sumo &sumo, unsigned T, const std::string &after) {
  if (!sumo_detail::listMirror(&sumo, false)) return false;
  std::vector<sumo_detail::Share> fromArrays, walked;
  std::vector<Sumo_Obs *> scratch;
  sumo_detail::splitActive(&sumo, T, fromArrays, scratch);
  dropActiveMirror(sumo);
  sumo_detail::splitActive(&sumo, T, walked, scratch);
  sumo.share_cache->active.valid = true;
  for (unsigned i = 0; i < T; ++i) {
    EXPECT_EQ(fromArrays[i].begin, walked[i].begin) << after << ", share " << i;
    EXPECT_EQ(fromArrays[i].end, walked[i].end) << after << ", share " << i;
    EXPECT_EQ(fromArrays[i].first, walked[i].first) << after << ", share " << i;
    EXPECT_EQ(fromArrays[i].count, walked[i].count) << after << ", share " << i;
    EXPECT_EQ(fromArrays[i].rows, walked[i].rows) << after << ", share " << i;
  }
  // Cut by rows: every qualifying observation in one share, none holding much more than its part.
  size_t R = 0, qualifying = 0, largest = 0, rows = 0, count = 0;
  for (const Sumo_Obs *o = sumo.active; o; o = o->list_next)
    if (sumo_detail::obsQualifies(o)) {
      R += o->z.values.rows;
      largest = std::max<size_t>(largest, o->z.values.rows);
      ++qualifying;
    }
  for (const sumo_detail::Share &share : fromArrays) {
    rows += share.rows;
    count += share.count;
    // R / T rounds down, and one whole observation of slack is allowed because observations are
    // not split: with R = 10, T = 3 and a largest of 2, the limit is 5.
    EXPECT_LE(share.rows, R / T + largest) << after;
  }
  EXPECT_EQ(rows, R) << after;
  EXPECT_EQ(count, qualifying) << after;
  return true;
}

}  // namespace optimiser_test
