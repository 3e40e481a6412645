/*
 * Turns DIB-style frame formats into the card's driver records and drives playback through one
 * open CardDevice. OpenCard opens the device and caches its capabilities, SetVideoMode picks
 * lines, rate and a time scale, then StartScheduledPlayback, ScheduleFrame and GetCompletedFrames
 * run the playback loop. Every time going to the driver is multiplied by timeScale_ and
 * GetPosition divides the driver's position by it, so callers keep their own time units. Every
 * method except HiddenVancLineCount answers E_POINTER when no device is open. CloseCard stops
 * video before closing the device.
 */
#include "CardOutput.h"

#include <cstring>

#include "CardSettings.h"

namespace {

// Truncates toward zero through uint64_t. With a scale of 1.0 the value comes back unchanged.
uint32_t Scaled(uint32_t value, double scale) {
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(value) * scale));
}

// Absolute value of a DIB height, taken in unsigned arithmetic so the most negative height still
// yields its magnitude.
uint32_t Lines(int32_t height) {
  return height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
}

}  // namespace

// The memset leaves the descriptor's zero field at 0.
HRESULT MakeCardFrameDescriptor(CardFrameDescriptor* out, uint32_t pitch, const FrameFormat* format,
                                const void* data) {
  if (!out || !format) return E_POINTER;
  const uint32_t lines = Lines(format->biHeight);
  if (lines == 0) return E_INVALIDARG;
  std::memset(out, 0, sizeof *out);
  // Zero-extended: a buffer above 2 GiB in a 32-bit process stays a user address.
  out->address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  // Bytes per line is the smaller of the pitch and the image size spread over the lines. For
  // example, biSizeImage 1382400 over 480 lines gives 2880, and a pitch of 3072 gives a
  // bytesPerLine of 2880.
  const uint32_t rowBytes = format->biSizeImage / lines;
  out->bytesPerLine = pitch < rowBytes ? pitch : rowBytes;
  out->pitch = pitch;
  out->lines = lines;
  out->pixelFormat = DriverPixelFormat(format->biCompression);
  // An uncompressed RGB frame with a positive height is stored bottom-up, as in a DIB. A negative
  // height or any other compression is top-down.
  out->flags = (format->biCompression == BI_RGB && format->biHeight > 0) ? kCardFrameBottomUp : 0;
  return 0;
}

CardOutput::CardOutput() : device_(nullptr), completedTotal_(0), timeScale_(1.0) {
  std::memset(&capabilities_, 0, sizeof capabilities_);
}

// Always answers 0. The caller learns of a failed open or capability read only through *failure,
// which starts at 1. Resets the completed-frame count.
HRESULT CardOutput::OpenCard(uint32_t* failure) {
  completedTotal_ = 0;
  device_ = nullptr;
  uint32_t result = 1;
  if (OpenCardDevice(&device_)) result = GetCardCapabilities(device_, &capabilities_);
  if (failure) *failure = result;
  return 0;
}

// timeScale_ is reset first, so a scale from an earlier 720-line mode does not carry over into a
// new mode.
HRESULT CardOutput::SetVideoMode(const FrameFormat* format, uint32_t num, uint32_t den, uint8_t variCam) {
  if (!device_ || !format) return E_POINTER;
  timeScale_ = 1.0;
  CardVideoMode mode;
  mode.lines = static_cast<uint32_t>(format->biHeight);
  mode.rate = RateToFixed16(num, den);
  mode.flags = 0;
  // A height of 480 is sent to the driver as 486 lines. A width of 2048 is sent as 1556 lines
  // unless the height is 480.
  const bool ntsc = format->biHeight == 480;
  if (ntsc) mode.lines = 486;
  if (!ntsc && format->biWidth == 2048) {
    mode.lines = 1556;
  } else if (ntsc || format->biHeight == 486) {
    // At 480 or 486 lines, only this exact fixed-point rate is replaced by another one and marked
    // with the pulldown flag.
    if (mode.rate == 1571291) {
      mode.rate = 1964114;
      mode.flags = kCardModePulldown;
    }
  } else if (format->biHeight == 720 && variCam) {
    mode.rate = 3932160;
    if (num != 0 && den != 0) timeScale_ = static_cast<double>(den) * 60.0 / static_cast<double>(num);
  }
  return SetCardVideoMode(device_, &mode) == 0 ? 0 : E_FAIL;
}

HRESULT CardOutput::StopVideo() {
  if (!device_) return E_POINTER;
  return StopCardVideo(device_) == 0 ? 0 : E_FAIL;
}

HRESULT CardOutput::StartScheduledPlayback(uint32_t startTime, uint32_t rate) {
  if (!device_) return E_POINTER;
  // Resets completedTotal_ so that it counts only the frames completed since this start.
  completedTotal_ = 0;
  return StartCardPlayback(device_, Scaled(startTime, timeScale_), rate) == 0 ? 0 : E_FAIL;
}

HRESULT CardOutput::StopScheduledPlayback() {
  if (!device_) return E_POINTER;
  return StopCardPlayback(device_) == 0 ? 0 : E_FAIL;
}

HRESULT CardOutput::ScheduleFrame(uint32_t pitch, const FrameFormat* format, const void* data, uint32_t time,
                                  uint32_t duration, uint8_t frameId) {
  if (!device_ || !format || !data) return E_POINTER;
  CardScheduleRecord record;
  std::memset(&record, 0, sizeof record);
  const HRESULT made = MakeCardFrameDescriptor(&record.frame, pitch, format, data);
  if (made != 0) return made;
  // The time and one copy of the duration are scaled, and the other copy keeps the caller's
  // unscaled duration.
  record.time = Scaled(time, timeScale_);
  record.scaledDuration = Scaled(duration, timeScale_);
  record.duration = duration;
  record.frameId = frameId;
  uint32_t inTime = 0;
  if (ScheduleCardFrame(device_, &record, &inTime) != 0) return E_FAIL;
  // The driver's zero inTime means the frame came too late, which this method answers as 1. Any
  // failed request answers E_FAIL.
  return inTime == 0 ? 1 : 0;
}

HRESULT CardOutput::GetCompletedFrames(uint8_t* buffer, uint32_t* length) {
  if (!device_ || !buffer || !length) return E_POINTER;
  // Zeroes the whole caller buffer first, so bytes beyond the returned count read as 0.
  std::memset(buffer, 0, *length);
  if (GetCardCompletedFrames(device_, buffer, length) != 0) return E_FAIL;
  // *length now holds the number of ids the driver returned, which is added to the running total.
  completedTotal_ += *length;
  return 0;
}

HRESULT CardOutput::GetPosition(uint32_t* position) {
  if (!device_ || !position) return E_POINTER;
  // The division by timeScale_ undoes Scaled. For example, at a scale of 1.001 a driver position
  // of 1001 becomes 1000.
  const int result = GetCardPosition(device_, position);
  *position = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(*position) / timeScale_));
  return result == 0 ? 0 : E_FAIL;
}

HRESULT CardOutput::ShowStill(uint32_t pitch, const FrameFormat* format, const void* data) {
  if (!device_ || !format || !data) return E_POINTER;
  CardFrameDescriptor descriptor;
  const HRESULT made = MakeCardFrameDescriptor(&descriptor, pitch, format, data);
  if (made != 0) return made;
  return ShowCardStill(device_, &descriptor) == 0 ? 0 : E_FAIL;
}

HRESULT CardOutput::HdRequiresYuv() {
  if (!device_) return E_POINTER;
  // Reads the capabilities cached by OpenCard without making a request, and answers 1 or 0 as the
  // HRESULT.
  return (capabilities_.outputFlags & kCardCapHdNeedsYuv) ? 1 : 0;
}

HRESULT CardOutput::NoR210Output() {
  if (!device_) return E_POINTER;
  return (capabilities_.outputFlags & kCardCapR210) ? 0 : 1;
}

// Also reached with no open device: the index request then fails and the method answers 0.
uint32_t CardOutput::HiddenVancLineCount() {
  uint32_t index = 0, first = 0, type = 0;
  if (GetCardIndex(device_, &index) != 0) return 0;
  if (GetCardType(device_, &first, &type) != 0) return 0;
  CardSettings settings;
  LoadCardSettings(index, type, &settings);
  // Answers the highest VANC line that is both stored and hidden in the card's registry settings,
  // with 0 when there is none.
  if (settings.storeVancLine3 && settings.hideVancLine3) return 3;
  if (settings.storeVancLine2 && settings.hideVancLine2) return 2;
  if (settings.storeVancLine1 && settings.hideVancLine1) return 1;
  return 0;
}

HRESULT CardOutput::GetFrameTime(uint64_t* time) {
  if (!device_ || !time) return E_POINTER;
  uint32_t counter = 0;
  // The frame counter the driver also returns is discarded.
  return GetCardFrameTime(device_, &counter, time) == 0 ? 0 : E_FAIL;
}

HRESULT CardOutput::CloseCard() {
  if (!device_) return 0;
  // Safe to call twice, because the second call finds device_ null. After the close, every other
  // method answers E_POINTER.
  StopCardVideo(device_);
  CloseCardDevice(device_);
  device_ = nullptr;
  return 0;
}
