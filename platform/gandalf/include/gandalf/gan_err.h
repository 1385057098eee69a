#ifndef GANDALF_GAN_ERR_H
#define GANDALF_GAN_ERR_H
/* The error trace.
 *
 * Each thread has its own trace: a stack of records, the most recent on top. A function that finds
 * an error itself registers a "fresh" record (the trace is flushed first); a function that fails
 * because a callee failed registers an "added" record (code GAN_ERROR_FAILURE) on top of the
 * callee's. The strings are copied into the record (truncated to the array sizes below), so callers
 * may pass temporaries.
 *
 * Threads. Records never move between threads by themselves. A worker that runs a job for another
 * thread hands the job's records over explicitly:
 *   - at the end of the job, on the worker:   job->trace = gan_err_trace_detach();
 *   - after the wait, on the waiting thread:  gan_err_trace_attach(job->trace);
 * detach takes the worker's records (its trace is left empty) and attach pushes them, oldest first,
 * on top of the waiter's trace and frees the capture. gan_err_copy_trace() and
 * gan_err_append_records() do the same with plain arrays of records.
 *
 * At most GAN_ERR_TRACE_DEPTH records are kept per thread; beyond that the oldest are dropped.
 */
#include "gandalf_export.h"
#include "gandalf/gan_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GAN_ERR_TRACE_DEPTH 256
#define GAN_ERR_NAME_SIZE 96
#define GAN_ERR_FILE_SIZE 96
#define GAN_ERR_MESSAGE_SIZE 256

typedef struct Gan_ErrorRecord {
  int code;
  int line;
  long number; /* byte count of a failed allocation, a job status, or 0 */
  char func_name[GAN_ERR_NAME_SIZE];
  char file_name[GAN_ERR_FILE_SIZE];
  char message[GAN_ERR_MESSAGE_SIZE];
} Gan_ErrorRecord;

/* Removes every record of the calling thread. */
GANDALF_EXPORT void gan_err_flush_trace(void);

/* Pushes a record on top of the calling thread's trace ("added"). Null strings are stored as "". */
GANDALF_EXPORT void gan_err_register(const char *func_name, int code, const char *file_name, int line,
                      const char *message);
/* Flushes the trace, then pushes the record ("fresh"). */
GANDALF_EXPORT void gan_err_register_fresh(const char *func_name, int code, const char *file_name, int line,
                            const char *message);
/* Either of the above with a number (fresh when `fresh` is non-zero). */
GANDALF_EXPORT void gan_err_register_with_number(const char *func_name, int code, const char *file_name, int line,
                                  const char *message, long number, Gan_Bool fresh);

/* Number of records on the calling thread's trace. */
GANDALF_EXPORT int gan_err_get_error_count(void);
/* Code of the most recent record, 0 when the trace is empty. */
GANDALF_EXPORT int gan_err_get_top_code(void);
/* Reads record n, 0 being the most recent (top) and count-1 the oldest; GAN_FALSE when n is out of
 * range or rec is null. */
GANDALF_EXPORT Gan_Bool gan_err_get_error(int n, Gan_ErrorRecord *rec);

/* Writes the calling thread's records, most recent first, one line each, to the reporter (stderr
 * unless gan_err_set_reporter() installed another), then flushes the trace. */
GANDALF_EXPORT void gan_err_report(void);
/* Installs a reporter receiving each line without a newline (NULL restores stderr). Process-wide. */
typedef void (*Gan_ErrorReporter)(const char *line, void *user);
GANDALF_EXPORT void gan_err_set_reporter(Gan_ErrorReporter reporter, void *user);

/* Copies up to max records of the calling thread into out, oldest first; returns how many. */
GANDALF_EXPORT int gan_err_copy_trace(Gan_ErrorRecord *out, int max);
/* Pushes count records, given oldest first, on top of the calling thread's trace. */
GANDALF_EXPORT void gan_err_append_records(const Gan_ErrorRecord *records, int count);

/* A moved-out trace (see the thread note above). */
typedef struct Gan_ErrorTrace Gan_ErrorTrace;
/* Moves the calling thread's records into a new capture; NULL when the trace is empty. */
GANDALF_EXPORT Gan_ErrorTrace *gan_err_trace_detach(void);
/* Pushes the capture's records on top of the calling thread's trace and frees it; NULL is ignored. */
GANDALF_EXPORT void gan_err_trace_attach(Gan_ErrorTrace *trace);
GANDALF_EXPORT int gan_err_trace_count(const Gan_ErrorTrace *trace);
GANDALF_EXPORT void gan_err_trace_free(Gan_ErrorTrace *trace);

#ifdef __cplusplus
}
#endif
#endif
