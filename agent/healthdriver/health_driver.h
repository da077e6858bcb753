// The exchange with the server's health driver, device "\\.\OrvHlth": after alerts the
// worker reads a block of up to 256 bytes with the driver's read request and writes the
// same bytes straight back with its write request. Both requests are one device I/O
// control with a 288-byte input block and a 288-byte output block.
#ifndef RACK_HEALTH_DRIVER_H
#define RACK_HEALTH_DRIVER_H

#include "rack_platform.h"

#define HEALTH_DEVICE_NAME "\\\\.\\OrvHlth"
#define HEALTH_OPEN_FLAGS (FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING)
#define HEALTH_IOCTL_CODE 0x0007220Cu  // device type 7, function 0x883, buffered, any access

#define HEALTH_FUNCTION_READ 0xE801u
#define HEALTH_FUNCTION_WRITE 0xE802u

// HealthRequestBlock: 288 bytes, little-endian words.
#define HEALTH_BLOCK_SIZE 288u
#define HEALTH_OFFSET_FUNCTION 0u  // input: the function
#define HEALTH_OFFSET_ARGUMENT 4u  // input: the read's 32-bit argument (0)
#define HEALTH_OFFSET_STATUS 1u    // output: one status byte
#define HEALTH_OFFSET_LENGTH 8u    // input: room or data length; output: bytes returned
#define HEALTH_OFFSET_VALUE 12u    // input: the write's value; output: the read's value
#define HEALTH_OFFSET_DATA 32u
#define HEALTH_DATA_SIZE 256u

// Output statuses the agent tells apart; every other one is an error of the read.
#define HEALTH_STATUS_DONE 0x00u
#define HEALTH_STATUS_87 0x87u
#define HEALTH_STATUS_88 0x88u

// Results of HealthRead and HealthWrite.
#define HEALTH_READ_DONE 0u
#define HEALTH_READ_STATUS_87 1u
#define HEALTH_READ_STATUS_88 3u
#define HEALTH_WRITE_DONE 0u
#define HEALTH_WRITE_STATUS_87 4u
#define HEALTH_WRITE_STATUS_88 7u
#define HEALTH_IO_FAILED 127u

// One exchange: open the device, read, write the data back when the read returned 0,
// close. Returns the result of the last request made, or 0 when the device did not open.
DWORD NotifyHealthDriver(void);

// The read request into a 256-byte buffer. *length: in the room (256), out the bytes
// returned; *value: in 0, out the value to hand back with the write. A returned length
// above 256 fails the read (127, length and value unchanged): the driver answered with
// more than the block can hold, so there is nothing sound to write back.
DWORD HealthRead(HANDLE device, BYTE* buffer, DWORD* length, DWORD argument, DWORD* value);

// The write request: `length` bytes of the buffer with the value. A length above 256
// fails (127) without a request.
DWORD HealthWrite(HANDLE device, const BYTE* buffer, DWORD value, DWORD length);

#endif
