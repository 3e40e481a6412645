// The host stand-in's side of playback: the suites a playback instance
// acquires (with counts of every acquire and release), the timeline
// functions, the file-information function, and segment trees of 392-byte
// node records that stay alive as long as the stand-in, as the host keeps
// its own.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "SimHost.h"
#include "host/HostSegment.h"
#include "host/HostSuites.h"

// The records the host hands to preroll (selector 60) and fills from
// status (selector 57).
struct SimPreroll {
  int64_t in, out, start;
  int32_t loop;
  float speed;
  int32_t deviceControl, parameter, extra;
};
struct SimStatus {
  int64_t position;
  int32_t playing;
};

// Host ticks per second.
const int64_t kSimTicksPerSecond = 254016000000LL;

class SimPlaybackHost {
 public:
  explicit SimPlaybackHost(SimHost& host);
  ~SimPlaybackHost();
  SimPlaybackHost(const SimPlaybackHost&) = delete;
  SimPlaybackHost& operator=(const SimPlaybackHost&) = delete;

  // Suites. The k-th acquire (from 1) fails; 0 never.
  void FailAcquire(int32_t nth);
  // Takes one suite away (its acquire fails).
  void RemoveSuite(const std::string& name);
  struct SuiteEvent {
    bool acquire;
    std::string name;
    int32_t version;
    bool ok;
  };
  std::vector<SuiteEvent> SuiteEvents() const;
  // Successful acquires minus releases per name and version.
  std::map<std::pair<std::string, int32_t>, int32_t> SuiteBalance() const;
  int32_t RegisteredCallbacks() const;
  HostRenderCallback LastCallback() const;

  // Host frames of the render and PPix suites.
  // Its pixels end just short of a page the process may not touch, so a
  // read past the frame's last row faults as it would in the host.
  struct Frame {
    uint32_t format;
    HostRect bounds;
    int32_t rowBytes;
    uint8_t* pixels;
    void* base;
    ~Frame();
  };
  // kRenderHang keeps the calling thread inside the request until
  // ReleaseHang (at most 30 s), then answers as kRenderNever.
  // kRenderHeld keeps each rendered frame until DeliverHeldRender.
  enum RenderMode { kRenderAtOnce, kRenderLater, kRenderNever, kRenderFail, kRenderHang, kRenderHeld };
  void ReleaseHang();
  // Completes the oldest held render on a host thread of its own and
  // returns once the completion has run; the frame it delivered, or null
  // when none was held.
  void* DeliverHeldRender();
  size_t HeldRenders() const;
  // How the render suite answers requests; later ones arrive on another
  // thread after delayMs, one render at a time. The frame is in the first offered format of
  // preferred (else preferred's first, else "bgra"), its top half 0x11
  // bytes and bottom half 0xEE.
  void SetRender(RenderMode mode, uint32_t delayMs = 0, std::vector<uint32_t> preferred = {});
  std::vector<uint32_t> LastOfferedFormats() const;
  HostRect LastRenderRect() const;
  int32_t RenderRequests() const;
  // Calls of the audio and device-control suites by name ("audio play",
  // "device start", ...), and of the render suite's "render now".
  int32_t Calls(const std::string& name) const;
  void FailDeviceStart(bool fail);
  // A deck whose suite leaves the second prepare entry empty.
  void OfferSecondDevicePrepare(bool offer);
  // What a call of the audio or device-control suites answers (0 unless set).
  void SetAnswer(const std::string& name, int32_t answer);
  // Messages the error suite was asked to show.
  std::vector<std::string> ErrorsReported() const;
  int32_t RenderCancels() const;
  int32_t FramesDisposed() const;
  int32_t FramesLive() const;
  // Waits for renders still on their way.
  void WaitForLateRenders();
  static Frame* NewFrame(uint32_t format, int32_t width, int32_t height, int32_t rowBytes);
  // Later frames' pixels start this many bytes (0..7) past an 8-byte
  // boundary, as a host's frames may.
  static void SetFrameOffset(uint32_t bytes);

  // Sequence queries in one call.
  void SetSequence(int32_t width, int32_t height, int32_t rateNum, int32_t rateDen, uint32_t codec = 0,
                   int32_t aspectNum = 1, int32_t aspectDen = 1);

  // File information: the rectangle the host reports for a path.
  void SetFileRect(const std::string& path, int32_t width, int32_t height);
  int32_t FileInfoCalls() const;

  // Timeline.
  void SetTimebase(int32_t scale, int32_t sampleSize);
  void SetTimelineItems(int32_t count);
  struct Refresh {
    int32_t timeline, a, b, c;
  };
  std::vector<Refresh> Refreshes() const;
  int32_t PropertyReads() const;

  // Segment trees: nodes live until the stand-in goes.
  void* File(const std::string& path, uint32_t type, uint32_t subtype, int32_t rateNum = 25, int32_t rateDen = 1,
             bool still = false);
  void* Filter(const std::string& matchName, const void* input);
  void* Transition(const std::string& matchName, const void* outgoing, const void* incoming,
                   int64_t start = 0, int64_t length = 0, int32_t begin = 0, int32_t end = 65536);
  void* Layer(const void* foreground, const void* background);
  void* Node(int32_t kind);
  // The selector-31 record {0, 0, start, end, node}.
  std::vector<uint8_t> SegmentRecord(int64_t start, int64_t end, const void* node);
  // Selector-21 and selector-3 records.
  std::vector<uint8_t> TimelineRecord(int32_t scale, int32_t sampleSize, int32_t length, int32_t playmodId,
                                      int32_t timelineId, char** settings = nullptr);
  std::vector<uint8_t> ClipRecord(const std::string& path, uint32_t type, uint32_t subtype, int32_t scale,
                                  int32_t sampleSize, int32_t length, int32_t playmodId, int32_t aspectNum,
                                  int32_t aspectDen);

  static int64_t TicksPerFrame(int32_t scale, int32_t sampleSize) {
    return scale ? kSimTicksPerSecond * sampleSize / scale : 0;
  }

  SimHost& host;

 private:
  std::deque<std::vector<uint8_t>> nodes_;
};
