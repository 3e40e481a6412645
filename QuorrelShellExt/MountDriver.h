// The requests and records of the mounting system's two drivers: the
// image-disk driver (disks \Device\QuorrelsDisk<i>) and the mounting driver
// (control device \\.\QuorrelsBox and the mounted volumes).
#pragma once
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdint>

namespace rgmount {

const DWORD IOCTL_VYRQDISK_QUERY_IMAGE = CTL_CODE(0x22, 0x832, METHOD_BUFFERED, FILE_READ_ACCESS);
const DWORD IOCTL_VYRQDISK_OPEN_IMAGE = CTL_CODE(0x22, 0x830, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
const DWORD IOCTL_VYRQDISK_CLOSE_IMAGE = CTL_CODE(0x22, 0x831, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
const DWORD IOCTL_VYRQBOX_GET_PROGRESS = CTL_CODE(0x22, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS);
const DWORD IOCTL_VYRQBOX_GET_MOVIE_STATUS = CTL_CODE(0x22, 0x802, METHOD_BUFFERED, FILE_READ_ACCESS);
const DWORD IOCTL_VYRQBOX_GET_ERROR_TEXT = CTL_CODE(0x22, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS);
const DWORD IOCTL_VYRQBOX_FINISH_MOUNT = CTL_CODE(0x22, 0x804, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

#pragma pack(push, 1)
// What an image disk holds.
struct VYRQDISK_IMAGE_RECORD {
  uint64_t Reserved;   // 0 when we open an image
  uint8_t Unused1[24];
  WCHAR Path[256];     // "\??\" + Win32 path, NUL-terminated
  WCHAR DriveLetter;   // upper case
  uint8_t Unused2[6];
};

// Progress of a mount being built, or the counts of a mounted movie.
struct VYRQBOX_MOVIE_STATUS {
  uint32_t FrameCount;
  uint32_t FramesIndexed;
  uint32_t FramesLinked;
  uint32_t NativeFrameSize;
  uint8_t FourCC[4];   // file order
  uint32_t Width;
  uint32_t Height;
  uint32_t Unused1;
  uint32_t Files;
  uint32_t InvalidFrames;
  uint32_t Unused2;
  uint8_t Flags;
  uint8_t Unused3[3];
};
#pragma pack(pop)

static_assert(sizeof(VYRQDISK_IMAGE_RECORD) == 552, "image record");
static_assert(offsetof(VYRQDISK_IMAGE_RECORD, Path) == 32, "image record path");
static_assert(offsetof(VYRQDISK_IMAGE_RECORD, DriveLetter) == 544, "image record letter");
static_assert(sizeof(VYRQBOX_MOVIE_STATUS) == 48, "movie status");
static_assert(offsetof(VYRQBOX_MOVIE_STATUS, FourCC) == 16, "movie status fourcc");
static_assert(offsetof(VYRQBOX_MOVIE_STATUS, Width) == 20, "movie status width");
static_assert(offsetof(VYRQBOX_MOVIE_STATUS, Files) == 32, "movie status files");
static_assert(offsetof(VYRQBOX_MOVIE_STATUS, InvalidFrames) == 36, "movie status invalid");
static_assert(offsetof(VYRQBOX_MOVIE_STATUS, Flags) == 44, "movie status flags");

const uint8_t VYRQBOX_STATUS_INITIALIZING = 0x02;
const uint8_t VYRQBOX_STATUS_READING_HEADERS = 0x04;
const uint8_t VYRQBOX_STATUS_CREATING_DIRECTORIES = 0x08;
const uint8_t VYRQBOX_STATUS_NAME_TRUNCATED = 0x10;
const uint8_t VYRQBOX_STATUS_HAS_AUDIO = 0x20;
const uint8_t VYRQBOX_STATUS_NO_SUPER_INDEX = 0x80;

// The driver's error text is at most this many 8-bit characters.
const DWORD kErrorTextBytes = 128;

// Names of the devices.
const wchar_t kImageDiskStem[] = L"\\Device\\QuorrelsDisk";
const wchar_t kBoxDevice[] = L"\\\\.\\QuorrelsBox";
const wchar_t kDiskParametersKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VYRQDisk\\Parameters";
const wchar_t kDiskCountValue[] = L"NumberOfImageDisks";

// Units of Win32 path the image record carries after "\??\" (with its NUL).
const size_t kImagePathMax = 256 - 4 - 1;
// The most image disks a scan looks at.
const DWORD kMaxImageDisks = 64;

}  // namespace rgmount
