// Reader of the first video track of a QuickTime movie through the QuickTime
// runtime, bound at run time: without the runtime, Open fails and the host
// renders the movie. Samples are delivered as stored, undecoded.
#pragma once
#include "MediaReader.h"

// Module of the QuickTime runtime that the reader binds.
extern const char kQuickTimeModule[];

typedef char** QtHandle;
typedef void* QtMovie;
typedef void* QtTrack;
typedef void* QtMedia;

// One Memory Manager handle for the whole process. While a frame is read its
// master pointer is aimed at the caller's buffer, so QuickTime writes the
// sample straight there; the handle's own block only gives it a size.
class QuickTimeHandleBuffer {
 public:
  explicit QuickTimeHandleBuffer(HRESULT* result);
  HRESULT grow(uint32_t size);
  // Sets the handle to exactly size bytes, so the runtime cannot write more
  // than the caller's frame into a buffer aimed at by the handle.
  HRESULT fit(uint32_t size);
  QtHandle aim(void* buffer);
  // Aims the master pointer back at the handle's own block.
  void restore();
  void dispose();
  int32_t size() const;

  QtHandle handle;
  char* ownBlock;
};

class QuickTimeMovieReader : public MediaReader {
 public:
  QuickTimeMovieReader(const char* path, HRESULT* result);
  ~QuickTimeMovieReader() override;
  HRESULT Open() noexcept override;
  HRESULT BeginRead(uint32_t frame, void* buffer, OVERLAPPED* overlapped) noexcept override;
  HRESULT EndRead(uint32_t frame, void* buffer, void** data, OVERLAPPED* pending) noexcept override;
  HRESULT ReadFrame(uint32_t frame, void* buffer, void** data) noexcept override;
  void CloseMovie() noexcept;

  // The process-wide handle buffer, once a reader has made it.
  static QuickTimeHandleBuffer* SharedHandleBuffer();

  QtMovie movie;
  QtTrack videoTrack;
  QtTrack soundTrack;
  QtMedia videoMedia;
  QtMedia soundMedia;
  uint32_t mediaDuration;
  uint8_t imageDescription[86];

 private:
  bool qtmlStarted;
  bool moviesEntered;
};
