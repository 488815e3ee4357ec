/*
 * kvdriver: the USB driver kit interface the track controller's transport is
 * written against. Two libraries implement it with the same exports:
 * "libkvdriver.so" over libusb-1.0 for real scanners, and
 * "libkvdriver_sim.so" over the simulated scanner of sim/usb_scanner/. The
 * transport loads one of them by name at run time (which one is a matter of
 * installation or setting, never of code).
 *
 * Statuses are the kit's: 0 success; KVD_STATUS_* below; a status at or above
 * 0xC0000000 is a host-controller status that leaves the pipe halted until
 * WDU_ResetPipe.
 */
#ifndef KVDRIVER_H
#define KVDRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVD_API __attribute__((visibility("default")))

typedef uint32_t WD_STATUS;

#define KVD_STATUS_SUCCESS 0x00000000u
#define KVD_STATUS_INTERNAL_ERROR 0x20000007u
#define KVD_STATUS_INVALID_PARAMETER 0x2000000Du
#define KVD_STATUS_DEVICE_NOT_FOUND 0x2000000Fu
#define KVD_STATUS_TIMEOUT 0x20000015u
#define KVD_STATUS_CANCELLED 0x20000016u
#define KVD_STATUS_TRANSACTION_ERROR 0xC0000011u
#define KVD_STATUS_BABBLE 0xC0000012u
#define KVD_STATUS_STALL 0xC0000004u

typedef void* WDU_DRIVER_HANDLE;
typedef void* WDU_DEVICE_HANDLE;

/* A device the kit may hand to the attach callback: matched by vendor and
   product only. */
typedef struct WDU_MATCH_TABLE {
    uint16_t VendorId;
    uint16_t ProductId;
} WDU_MATCH_TABLE;

/* One endpoint of the active interface setting, by index. */
typedef struct WDU_PIPE_INFO {
    uint8_t address;       /* endpoint address, bit 7 set for IN */
    uint8_t type;          /* 2 bulk, 3 interrupt */
    uint16_t maxPacketSize;
} WDU_PIPE_INFO;

#define WDU_MAX_PIPES 8u

typedef struct WDU_DEVICE {
    uint16_t VendorId;
    uint16_t ProductId;
    uint32_t InterfaceNumber;
    uint32_t AlternateSetting;
    uint32_t NumPipes;
    WDU_PIPE_INFO Pipes[WDU_MAX_PIPES];
} WDU_DEVICE;

/* Called on a thread of the kit (never inside libusb's event handling): the
   attach callback returns nonzero to take the device. */
typedef int (*WDU_ATTACH_CALLBACK)(WDU_DEVICE_HANDLE device, const WDU_DEVICE* info, void* userData);
typedef void (*WDU_DETACH_CALLBACK)(WDU_DEVICE_HANDLE device, void* userData);

typedef struct WDU_EVENT_TABLE {
    WDU_ATTACH_CALLBACK pfDeviceAttach;
    WDU_DETACH_CALLBACK pfDeviceDetach;
    void* pfPowerChange; /* unused, null */
    void* pUserData;
} WDU_EVENT_TABLE;

/* The attach callback decides whether a device is taken. */
#define WD_ACKNOWLEDGE 0x1u

/* Opens the kit; the attach callback runs for every matching device already
   present before WDU_Init returns, and later for each arrival. */
KVD_API WD_STATUS WDU_Init(WDU_DRIVER_HANDLE* driver, const WDU_MATCH_TABLE* matchTables, uint32_t matchCount,
                           const WDU_EVENT_TABLE* events, const char* license, uint32_t options);
/* Closes the kit: cancels transfers in progress, stops calling back. */
KVD_API void WDU_Uninit(WDU_DRIVER_HANDLE driver);

/* One transfer. pipe 0 is the control pipe, with an 8-byte setup packet;
   any other pipe is an endpoint address from WDU_DEVICE.Pipes. */
KVD_API WD_STATUS WDU_Transfer(WDU_DEVICE_HANDLE device, uint32_t pipe, uint32_t read, uint32_t options,
                               void* buffer, uint32_t size, uint32_t* transferred, const uint8_t* setupPacket,
                               uint32_t timeoutMs);
KVD_API WD_STATUS WDU_GetDeviceInfo(WDU_DEVICE_HANDLE device, WDU_DEVICE** info);
KVD_API void WDU_PutDeviceInfo(WDU_DEVICE* info);
KVD_API WD_STATUS WDU_ResetPipe(WDU_DEVICE_HANDLE device, uint32_t pipe);
/* Ends every transfer in progress on every device with KVD_STATUS_CANCELLED. */
KVD_API void WDU_CancelTransfers(WDU_DRIVER_HANDLE driver);

/* Nonzero when the kit took the name, 0 when it refused it. */
KVD_API int WD_DriverName(const char* name);
KVD_API const char* Stat2Str(WD_STATUS status);

/* The kit's events and mutexes. OsEventWait counts seconds. */
typedef void* KVD_OS_EVENT;
typedef void* KVD_OS_MUTEX;
KVD_API WD_STATUS OsEventCreate(KVD_OS_EVENT* event);
KVD_API void OsEventClose(KVD_OS_EVENT event);
KVD_API WD_STATUS OsEventWait(KVD_OS_EVENT event, uint32_t timeoutSeconds);
KVD_API WD_STATUS OsEventSignal(KVD_OS_EVENT event);
KVD_API WD_STATUS OsEventReset(KVD_OS_EVENT event);
KVD_API WD_STATUS OsMutexCreate(KVD_OS_MUTEX* mutex);
KVD_API void OsMutexClose(KVD_OS_MUTEX mutex);
KVD_API void OsMutexLock(KVD_OS_MUTEX mutex);
KVD_API void OsMutexUnlock(KVD_OS_MUTEX mutex);

#ifdef __cplusplus
}
#endif

#endif /* KVDRIVER_H */
