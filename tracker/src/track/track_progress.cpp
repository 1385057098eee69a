/*
 * Accumulates work and passes the callback a truncated percentage: 7 done of 8 reports 87.
 */
#include "track/track_progress.h"

#include <cmath>

void vTrackProgressAdd(TrackProgress* progress, TrackProgressFunc func, void* reporter, double amount)
{
    if (!progress || amount == 0.0) return;
    progress->done += amount;
    if (!func) return;
    const double p = progress->done * 100.0 / progress->total;
    unsigned percent;
    // The range is settled before the cast, since converting an out-of-range or NaN double to
    // unsigned is undefined.
    if (p < 0.0) percent = 0;
    else if (p >= 100.0) percent = 99;
    else if (p >= 0.0) percent = unsigned(p);
    else percent = 0;  // NaN (a zero total with nothing done)
    func(reporter, percent);
}
