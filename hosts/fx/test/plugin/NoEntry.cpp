// A bundle whose code loads but has no principal entry point.
extern "C" int NoEntryPresent() { return 1; }
