// A team of threads for parallel loops of about a millisecond, where handing each piece to a queue's
// workers costs a large part of the loop: the team is woken once per loop (its members spin briefly
// after a loop before they sleep) and its members claim chunks from one counter, so a thread that
// wakes late costs the loop nothing but its share. The threads live in this library, which is never
// unloaded, so plug-ins that come and go may use it.
#pragma once

#include "foundation_export.h"

#include <cstdint>

namespace fnd {

class FOUNDATION_EXPORT ChunkTeam {
 public:
  static constexpr std::uint32_t kMaxChunks = 0xffff;
  static constexpr int kMaxHelpers = 0xff;

  // body(context, c) for every c in [0, chunks) (at most kMaxChunks), on the calling thread and at
  // most helpers team threads; returns when all have run. One loop has the team at a time (another
  // caller waits for it); a loop started from inside a loop runs on its own thread alone. A chunk
  // that throws is logged and the others still run.
  static void run(int helpers, std::uint32_t chunks, void (*body)(void* context, std::uint32_t chunk), void* context);
};

}  // namespace fnd
