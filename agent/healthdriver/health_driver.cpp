// The health driver exchange. Each request zero-fills its own input and output blocks,
// issues one I/O control and reads only the status byte and, for the read, the length,
// the value and the data. The device is opened and closed for each exchange, so nothing
// is held between calls, and a driver that never answers holds the worker no longer than
// the platform's device time-out.
#include "healthdriver/health_driver.h"

#include <cstring>

static void PutDword(BYTE* block, DWORD offset, DWORD value) {
  block[offset] = (BYTE)value;
  block[offset + 1] = (BYTE)(value >> 8);
  block[offset + 2] = (BYTE)(value >> 16);
  block[offset + 3] = (BYTE)(value >> 24);
}

static DWORD GetDword(const BYTE* block, DWORD offset) {
  return (DWORD)block[offset] | ((DWORD)block[offset + 1] << 8) | ((DWORD)block[offset + 2] << 16) |
         ((DWORD)block[offset + 3] << 24);
}

// One I/O control with both blocks; false when the call failed.
static bool Exchange(HANDLE device, BYTE* input, BYTE* output) {
  DWORD returned = 0;
  return DeviceIoControl(device, HEALTH_IOCTL_CODE, input, HEALTH_BLOCK_SIZE, output,
                         HEALTH_BLOCK_SIZE, &returned, nullptr) != FALSE;
}

DWORD HealthRead(HANDLE device, BYTE* buffer, DWORD* length, DWORD argument, DWORD* value) {
  BYTE input[HEALTH_BLOCK_SIZE];
  BYTE output[HEALTH_BLOCK_SIZE];
  std::memset(input, 0, sizeof(input));
  std::memset(output, 0, sizeof(output));
  DWORD room = *length < HEALTH_DATA_SIZE ? *length : HEALTH_DATA_SIZE;
  PutDword(input, HEALTH_OFFSET_FUNCTION, HEALTH_FUNCTION_READ);
  PutDword(input, HEALTH_OFFSET_ARGUMENT, argument);
  PutDword(input, HEALTH_OFFSET_LENGTH, room);
  PutDword(input, HEALTH_OFFSET_VALUE, *value);
  std::memset(buffer, 0, room);

  if (!Exchange(device, input, output)) return HEALTH_IO_FAILED;
  DWORD returnedLength = GetDword(output, HEALTH_OFFSET_LENGTH);
  switch (output[HEALTH_OFFSET_STATUS]) {
    case HEALTH_STATUS_DONE:
      if (returnedLength > room) return HEALTH_IO_FAILED;
      *length = returnedLength;
      *value = GetDword(output, HEALTH_OFFSET_VALUE);
      std::memcpy(buffer, output + HEALTH_OFFSET_DATA, returnedLength);
      return HEALTH_READ_DONE;
    case HEALTH_STATUS_88:
      *length = returnedLength;
      *value = GetDword(output, HEALTH_OFFSET_VALUE);
      return HEALTH_READ_STATUS_88;
    case HEALTH_STATUS_87:
      *length = 0;
      *value = 0xFFFFFFFFu;
      return HEALTH_READ_STATUS_87;
    default:
      return HEALTH_IO_FAILED;
  }
}

DWORD HealthWrite(HANDLE device, const BYTE* buffer, DWORD value, DWORD length) {
  if (length > HEALTH_DATA_SIZE) return HEALTH_IO_FAILED;
  BYTE input[HEALTH_BLOCK_SIZE];
  BYTE output[HEALTH_BLOCK_SIZE];
  std::memset(input, 0, sizeof(input));
  std::memset(output, 0, sizeof(output));
  PutDword(input, HEALTH_OFFSET_FUNCTION, HEALTH_FUNCTION_WRITE);
  PutDword(input, HEALTH_OFFSET_LENGTH, length);
  PutDword(input, HEALTH_OFFSET_VALUE, value);
  std::memcpy(input + HEALTH_OFFSET_DATA, buffer, length);

  if (!Exchange(device, input, output)) return HEALTH_IO_FAILED;
  switch (output[HEALTH_OFFSET_STATUS]) {
    case HEALTH_STATUS_87:
      return HEALTH_WRITE_STATUS_87;
    case HEALTH_STATUS_88:
      return HEALTH_WRITE_STATUS_88;
    default:
      return HEALTH_WRITE_DONE;
  }
}

DWORD NotifyHealthDriver(void) {
  HANDLE device = CreateFileA(HEALTH_DEVICE_NAME, GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, HEALTH_OPEN_FLAGS, nullptr);
  if (device == INVALID_HANDLE_VALUE || device == nullptr) return 0;
  BYTE buffer[HEALTH_DATA_SIZE];
  DWORD length = HEALTH_DATA_SIZE;
  DWORD value = 0;
  DWORD result = HealthRead(device, buffer, &length, 0, &value);
  if (result == HEALTH_READ_DONE) result = HealthWrite(device, buffer, value, length);
  CloseHandle(device);
  return result;
}
