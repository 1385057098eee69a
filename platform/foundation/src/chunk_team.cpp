#include "foundation/chunk_team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "foundation/process.h"

namespace fnd {
namespace {

using Clock = std::chrono::steady_clock;

// How long an idle member keeps watching for the next loop before it sleeps, and how long the caller
// watches for the last chunks before it sleeps: a wake-up from sleep costs tens of microseconds. A
// member's watch covers the end of the loop it helped and the caller's work between loops (freeing
// one cube, preparing the next), so loops that follow each other find the team awake.
constexpr auto kMemberSpin = std::chrono::microseconds(250);
constexpr auto kCallerSpin = std::chrono::microseconds(300);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until pred() holds or the time is up; answers pred().
template <class Pred>
bool spinFor(Clock::duration limit, Pred pred) {
  const Clock::time_point until = Clock::now() + limit;
  for (unsigned k = 1;; ++k) {
    if (pred()) return true;
    relax();
    if (k % 64 == 0 && Clock::now() >= until) return pred();
  }
}

thread_local bool tInLoop = false;

void runChunk(void (*body)(void*, std::uint32_t), void* context, std::uint32_t chunk) {
  try {
    body(context, chunk);
  } catch (const std::exception& e) {
    logMessage(std::string("exception in team chunk: ") + e.what());
  } catch (...) {
    logMessage("unknown exception in team chunk");
  }
}

struct Team {
  std::mutex owner;  // held by the loop that has the team
  int members = 0;   // threads started, under owner
  std::uint32_t sequence = 0;

  // (sequence << 8) | helpers of the latest loop; members wait on it.
  alignas(64) std::atomic<std::uint32_t> call{0};
  // (call << 32) | (chunks << 16) | next chunk: a claim is tied to its loop, so a member that wakes
  // after its loop has ended claims nothing from the next.
  alignas(64) std::atomic<std::uint64_t> claim{0};
  alignas(64) std::atomic<std::uint32_t> done{0};
  // The loop's work; written before claim is published, read only after a chunk has been claimed.
  void (*body)(void*, std::uint32_t) = nullptr;
  void* context = nullptr;

  // Claims and runs chunks of the loop `callWord` until none is left.
  void work(std::uint32_t callWord) {
    std::uint64_t s = claim.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<std::uint32_t>(s >> 32) != callWord) return;
      const std::uint32_t next = static_cast<std::uint32_t>(s & 0xffff);
      const std::uint32_t chunks = static_cast<std::uint32_t>((s >> 16) & 0xffff);
      if (next >= chunks) return;
      if (!claim.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      runChunk(body, context, next);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) done.notify_all();
      s = claim.load(std::memory_order_acquire);
    }
  }

  void serve(int index) {
    tInLoop = true;  // a loop started from a chunk runs alone on this thread
    std::uint32_t seen = 0;
    for (;;) {
      std::uint32_t c = call.load(std::memory_order_acquire);
      if (c == seen) {
        spinFor(kMemberSpin, [&] { return (c = call.load(std::memory_order_acquire)) != seen; });
        while (c == seen) {
          call.wait(seen, std::memory_order_acquire);
          c = call.load(std::memory_order_acquire);
        }
      }
      seen = c;
      if (index < static_cast<int>(c & 0xff)) work(c);
    }
  }
};

Team& team() {
  // Its threads run for the life of the process.
  static Team* t = new Team();
  return *t;
}

}  // namespace

void ChunkTeam::run(int helpers, std::uint32_t chunks, void (*body)(void*, std::uint32_t), void* context) {
  chunks = std::min(chunks, kMaxChunks);
  if (chunks == 0) return;
  helpers = std::clamp(helpers, 0, std::min(kMaxHelpers, static_cast<int>(chunks) - 1));
  if (helpers == 0 || tInLoop) {
    for (std::uint32_t c = 0; c < chunks; ++c) runChunk(body, context, c);
    return;
  }
  Team& t = team();
  std::lock_guard<std::mutex> lock(t.owner);
  while (t.members < helpers) {
    try {
      std::thread([&t, index = t.members] { t.serve(index); }).detach();
    } catch (const std::system_error&) {
      break;  // out of threads: loop with those there are
    }
    ++t.members;
  }
  helpers = std::min(helpers, t.members);
  t.body = body;
  t.context = context;
  t.done.store(0, std::memory_order_relaxed);
  t.sequence = (t.sequence + 1) & 0xffffff;
  const std::uint32_t callWord = (t.sequence << 8) | static_cast<std::uint32_t>(helpers);
  t.claim.store((std::uint64_t(callWord) << 32) | (std::uint64_t(chunks) << 16), std::memory_order_release);
  if (helpers > 0) {
    t.call.store(callWord, std::memory_order_release);
    t.call.notify_all();
  }
  tInLoop = true;
  t.work(callWord);
  tInLoop = false;
  std::uint32_t d = 0;
  spinFor(kCallerSpin, [&] { return (d = t.done.load(std::memory_order_acquire)) == chunks; });
  while (d != chunks) {
    t.done.wait(d, std::memory_order_acquire);
    d = t.done.load(std::memory_order_acquire);
  }
}

}  // namespace fnd
