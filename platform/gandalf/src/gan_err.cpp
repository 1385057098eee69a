// Per-thread error trace.
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "gan_internal.h"

namespace {

// Keeps a bounded error history for each thread and lets it be read, printed or moved to another
// thread. Registering fills a record and pushes it at the back, dropping the oldest once
// GAN_ERR_TRACE_DEPTH is exceeded. Traces need no lock because each thread sees just its own; the
// reporter callback is shared by the whole process and guarded by a mutex. To move errors across
// threads, detach on the source thread and attach on the destination, or copy records out and
// append them.
struct Trace {
  std::deque<Gan_ErrorRecord> records;  // front = oldest, back = most recent
};

Trace& trace() {
  thread_local Trace t;
  return t;
}

// Truncates to fit and treats null as empty. size must be at least 1: with size 4, "abcdef" gives
// n = 3 and stores "abc" plus the terminator.
void copy_str(char* dst, size_t size, const char* src) {
  if (!src) src = "";
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void push(const Gan_ErrorRecord& rec) {
  auto& r = trace().records;
  r.push_back(rec);
  while (r.size() > GAN_ERR_TRACE_DEPTH) r.pop_front();
}

std::mutex reporter_mutex;
Gan_ErrorReporter reporter_fn = nullptr;
void* reporter_user = nullptr;

}  // namespace

struct Gan_ErrorTrace {
  std::deque<Gan_ErrorRecord> records;
};

extern "C" {

void gan_err_flush_trace(void) { trace().records.clear(); }

void gan_err_register_with_number(const char* func_name, int code, const char* file_name, int line,
                                  const char* message, long number, Gan_Bool fresh) {
  // Clearing before the push leaves the new record as the sole entry.
  if (fresh) gan_err_flush_trace();
  Gan_ErrorRecord rec;
  rec.code = code;
  rec.line = line;
  rec.number = number;
  copy_str(rec.func_name, sizeof rec.func_name, func_name);
  copy_str(rec.file_name, sizeof rec.file_name, file_name);
  copy_str(rec.message, sizeof rec.message, message);
  push(rec);
}

void gan_err_register(const char* func_name, int code, const char* file_name, int line,
                      const char* message) {
  gan_err_register_with_number(func_name, code, file_name, line, message, 0, GAN_FALSE);
}

void gan_err_register_fresh(const char* func_name, int code, const char* file_name, int line,
                            const char* message) {
  gan_err_register_with_number(func_name, code, file_name, line, message, 0, GAN_TRUE);
}

int gan_err_get_error_count(void) { return (int)trace().records.size(); }

int gan_err_get_top_code(void) {
  auto& r = trace().records;
  return r.empty() ? 0 : r.back().code;
}

// Index 0 is the newest record: with three stored, n = 0 reads r[2] and n = 2 reads r[0].
Gan_Bool gan_err_get_error(int n, Gan_ErrorRecord* rec) {
  auto& r = trace().records;
  if (!rec || n < 0 || (size_t)n >= r.size()) return GAN_FALSE;
  *rec = r[r.size() - 1 - (size_t)n];
  return GAN_TRUE;
}

void gan_err_set_reporter(Gan_ErrorReporter reporter, void* user) {
  std::lock_guard<std::mutex> lock(reporter_mutex);
  reporter_fn = reporter;
  reporter_user = user;
}

void gan_err_report(void) {
  auto& r = trace().records;
  // Held across the callbacks, so a reporter must not call gan_err_set_reporter or gan_err_report,
  // nor register errors, which would alter the deque being iterated.
  std::lock_guard<std::mutex> lock(reporter_mutex);
  for (auto it = r.rbegin(); it != r.rend(); ++it) {
    char line[GAN_ERR_NAME_SIZE + GAN_ERR_FILE_SIZE + GAN_ERR_MESSAGE_SIZE + 96];
    std::snprintf(line, sizeof line, "gandalf error %d in %s (%s:%d)%s%s number %ld", it->code,
                  it->func_name, it->file_name, it->line, it->message[0] ? ": " : "", it->message,
                  it->number);
    if (reporter_fn)
      reporter_fn(line, reporter_user);
    else
      std::fprintf(stderr, "%s\n", line);
  }
  r.clear();
}

// Copies oldest first, the reverse of gan_err_get_error, so appending the result keeps the order.
// A small max leaves out the newest records.
int gan_err_copy_trace(Gan_ErrorRecord* out, int max) {
  auto& r = trace().records;
  if (!out || max <= 0) return 0;
  int n = 0;
  for (const auto& rec : r) {
    if (n >= max) break;
    out[n++] = rec;
  }
  return n;
}

void gan_err_append_records(const Gan_ErrorRecord* records, int count) {
  if (!records) return;
  for (int i = 0; i < count; ++i) push(records[i]);
}

// Null means either an empty trace or a failed allocation.
Gan_ErrorTrace* gan_err_trace_detach(void) {
  auto& r = trace().records;
  if (r.empty()) return nullptr;
  auto* t = new (std::nothrow) Gan_ErrorTrace;
  if (!t) return nullptr;  // records stay on this thread
  // Swapping with the new empty deque also clears this thread's trace.
  t->records.swap(r);
  return t;
}

// Adds to existing records, evicting the oldest beyond the depth limit, and consumes t.
void gan_err_trace_attach(Gan_ErrorTrace* t) {
  if (!t) return;
  for (const auto& rec : t->records) push(rec);
  delete t;
}

int gan_err_trace_count(const Gan_ErrorTrace* t) { return t ? (int)t->records.size() : 0; }

void gan_err_trace_free(Gan_ErrorTrace* t) { delete t; }

}  // extern "C"
