// How each shape of binding operation looks, for the tables
// zq_api_operations.def and zq_api_operations_added.def:
//
//   shape       operation                                       export called
//   GET32       int32_t op()                                    (handle)
//   SET32       int32_t op(int32_t)                             (handle, value)
//   CMD         int32_t op()                                    (handle)
//   GET16       uint16_t op(): the low 16 bits, unsigned        (handle)
//   SET16       int32_t op(int16_t): widened with its sign      (handle, value)
//   GETTEXT     std::string op(bool codeWhenEmpty)              (handle, 260-byte buffer, 260)
//   SETTEXT     int32_t op(const char*)                         (handle, text)
//   GETBUF      int32_t op(char* buffer, int32_t size)          (handle, buffer, size)
//   GETPATH     int32_t op(char* buffer, int32_t size)          (handle, ZQ_PATH_BUFFER_SIZE buffer),
//               copied into the caller's buffer, ZQ_RESULT_BAD_ARGUMENT when cut
//   GETBYTES    int32_t op(void*, int32_t size, int32_t* length) (handle, ...)
//   SETBYTES    int32_t op(const void*, uint32_t)               (handle, ...)
//   GETIMG      int64_t op(): the address, whole                (handle)
//   SETIMG      int32_t op(int64_t address)                     (handle, address)
//   GETLONGS    int32_t op(int32_t*, uint32_t, uint32_t*)       (handle, ...)
//   SETLONGS    int32_t op(const int32_t*, uint32_t)            (handle, ...)
//   GETDEVICES  int32_t op(PrandekHandle* out, uint32_t* count) (out, count) while a handle is held
#pragma once

#include <cstdint>
#include <string>

#include "zq/zq.h"

// Declarations of one operation by shape; `tail` is "= 0" or "override".
#define ZQ_SHAPE_DECLARE_GET32(op, tail) virtual int32_t op() tail;
#define ZQ_SHAPE_DECLARE_SET32(op, tail) virtual int32_t op(int32_t value) tail;
#define ZQ_SHAPE_DECLARE_CMD(op, tail) virtual int32_t op() tail;
#define ZQ_SHAPE_DECLARE_GET16(op, tail) virtual uint16_t op() tail;
#define ZQ_SHAPE_DECLARE_SET16(op, tail) virtual int32_t op(int16_t value) tail;
#define ZQ_SHAPE_DECLARE_GETTEXT(op, tail) virtual std::string op(bool codeWhenEmpty) tail;
#define ZQ_SHAPE_DECLARE_SETTEXT(op, tail) virtual int32_t op(const char* text) tail;
#define ZQ_SHAPE_DECLARE_GETBUF(op, tail) virtual int32_t op(char* buffer, int32_t size) tail;
#define ZQ_SHAPE_DECLARE_GETPATH(op, tail) virtual int32_t op(char* buffer, int32_t size) tail;
#define ZQ_SHAPE_DECLARE_GETBYTES(op, tail) virtual int32_t op(void* buffer, int32_t size, int32_t* length) tail;
#define ZQ_SHAPE_DECLARE_SETBYTES(op, tail) virtual int32_t op(const void* data, uint32_t length) tail;
#define ZQ_SHAPE_DECLARE_GETIMG(op, tail) virtual int64_t op() tail;
#define ZQ_SHAPE_DECLARE_SETIMG(op, tail) virtual int32_t op(int64_t address) tail;
#define ZQ_SHAPE_DECLARE_GETLONGS(op, tail) virtual int32_t op(int32_t* values, uint32_t count, uint32_t* countOut) tail;
#define ZQ_SHAPE_DECLARE_SETLONGS(op, tail) virtual int32_t op(const int32_t* values, uint32_t count) tail;
#define ZQ_SHAPE_DECLARE_GETDEVICES(op, tail) virtual int32_t op(PrandekHandle* out, uint32_t* count) tail;

// The not-available code: no library, no such export or no handle.
inline constexpr int32_t kZqNotAvailable = -1023;
