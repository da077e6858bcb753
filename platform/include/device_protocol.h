// The wire form between CreateFileA/DeviceIoControl (device.cpp) and a device server
// (platform/devserver): a stream socket <root>/dev/NAME, little-endian 32-bit words.
//
//   client -> server   open:   MAGIC, OP_OPEN, access, shareMode, disposition, flags
//                      ioctl:  MAGIC, OP_IOCTL, code, inSize, outSize, inSize bytes
//   server -> client   reply:  MAGIC, status, outLen, outLen bytes   (outLen 0 for open)
//
// The first message of a connection is an open; a server that refuses it (status not 0)
// closes the connection after the reply. outLen never exceeds the request's outSize, and
// both sizes are at most kMaxBlock: anything else is a broken peer, and the other side
// drops the connection. Self-contained: both sides include it.
#ifndef RACK_PLATFORM_DEVICE_PROTOCOL_H
#define RACK_PLATFORM_DEVICE_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace rackplat {
namespace devproto {

inline constexpr uint32_t kMagic = 0x56454452u;  // "RDEV"
inline constexpr uint32_t kOpOpen = 1;
inline constexpr uint32_t kOpIoctl = 2;
inline constexpr uint32_t kMaxBlock = 1u << 20;

inline constexpr size_t kOpenWords = 6;
inline constexpr size_t kIoctlWords = 5;
inline constexpr size_t kReplyWords = 3;

// A device NAME: 1 to 64 letters, digits, '_', '-' or '.', not starting with '.', so that
// dev/NAME never leaves dev/.
inline constexpr size_t kMaxNameLength = 64;
inline bool ValidDeviceName(const char* name, size_t length) {
  if (length == 0 || length > kMaxNameLength || name[0] == '.') return false;
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

inline void PutWord(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace devproto
}  // namespace rackplat

#endif
