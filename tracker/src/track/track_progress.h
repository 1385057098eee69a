// Progress of a track stage as work done against a total, reported as 0..99 per cent.
#pragma once

struct TrackProgress {
    double total;
    double done;
};

typedef void (*TrackProgressFunc)(void* reporter, unsigned percent);

void vTrackProgressAdd(TrackProgress* progress, TrackProgressFunc func, void* reporter, double amount);
