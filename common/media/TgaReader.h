// Reader of one Targa still (uncompressed or run-length-encoded, 24 or 32
// bits). A one-frame medium: the frame number is ignored.
#pragma once
#include "MediaReader.h"

#pragma pack(push, 1)
struct TgaHeader {
  uint8_t idLength;
  uint8_t colorMapType;
  uint8_t imageType;
  uint8_t colorMapSpec[5];
  uint16_t xOrigin;
  uint16_t yOrigin;
  uint16_t width;
  uint16_t height;
  uint8_t pixelDepth;
  uint8_t descriptor;
};
struct TgaFooter {
  uint32_t extensionOffset;
  uint32_t developerOffset;
  char signature[16];
  char dot;
  char zero;
};
#pragma pack(pop)
static_assert(sizeof(TgaHeader) == 18, "targa header");
static_assert(sizeof(TgaFooter) == 26, "targa footer");

class TgaReader : public MediaReader {
 public:
  TgaReader(const char* path, HRESULT* result);
  ~TgaReader() override;
  HRESULT Open() noexcept override;
  HRESULT BeginRead(uint32_t frame, void* buffer, OVERLAPPED* overlapped) noexcept override;
  HRESULT EndRead(uint32_t frame, void* buffer, void** data, OVERLAPPED* pending) noexcept override;

  TgaHeader header;
  TgaFooter footer;
  uint8_t extensionArea[500];
  uint8_t imageId[255];
  uint32_t runLengthEncoded;
  // Whole pixel data of a run-length-encoded file while readers use it.
  uint8_t* sharedBuffer;
  OVERLAPPED* pendingRead;
  uint32_t users;
  // Guards the shared read's fields. Taken after fileLock and never held
  // while a read is waited for (MediaReader states the order).
  CriticalSection lock;
  uint32_t dataOffset;
  uint32_t dataLength;
  // Bytes a frame read takes from dataOffset: never more than the frame
  // (uncompressed) or than its worst-case packets (run-length-encoded).
  uint32_t readLength;
  // The shared read failed: its users fail too until the last one is done.
  uint32_t sharedReadFailed;
  // One user waits for the shared read; the others wait for this event
  // (manual-reset, set while no shared read is pending).
  uint32_t sharedWaiter;
  HANDLE sharedDone;

 private:
  void FreeShared() noexcept;
};
