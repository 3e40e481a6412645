// Makes the reader for a file type (first character most significant:
// 'AVIV') and still flag. Null for a type no reader handles.
#pragma once
#include <cstdint>

class MediaReader;

const uint32_t kFileTypeAvi = 0x41564956;        // 'AVIV'
const uint32_t kFileTypeQuickTime = 0x4D6F6F56;  // 'MooV'
const uint32_t kFileTypeBmp = 0x424D5066;        // 'BMPf'
const uint32_t kFileTypeDib = 0x44494242;        // 'DIBB'
const uint32_t kFileTypeTarga = 0x54504943;      // 'TPIC'

// May throw std::bad_alloc.
MediaReader* NewMediaReader(const char* path, uint32_t fileType, bool still);
