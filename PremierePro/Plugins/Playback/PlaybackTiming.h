// Every wait and period of playback, in one place.
#pragma once
#include <cstdint>

namespace timing {
const uint32_t kRenderAheadPassMs = 25;  // render-ahead thread, between blocked passes
const uint32_t kClockTickMs = 15;        // output-clock thread
const uint32_t kRenderWaitMs = 1200;     // a host render
const uint32_t kThreadStopWaitMs = 5000; // a thread asked to end
const uint32_t kFlushRounds = 10;        // scheduled frames collected after a stop
const uint32_t kFlushRoundMs = 20;
// A frame that cannot be made is tried again on each blocked pass until the
// card needs it, and this many times at most (the card may not say where it
// is); then it is dropped, leaving a gap.
const uint32_t kFrameAttempts = 80;
// Frames dropped one after another before playback stops and says so.
const uint32_t kFailedFramesToStop = 4;
// Blocked passes with every frame on the card and none coming back (about
// four seconds) before playback stops and says so.
const uint32_t kSilentCardPasses = 4000 / kRenderAheadPassMs;
// Frames on a card another instance runs, before a preroll may reuse their
// buffers: the card reaches the last of them within a second at 1x.
const uint32_t kCardFramesWaitMs = 3000;
}  // namespace timing
