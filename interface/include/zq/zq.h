/*
 * zq.h: the ZQ interface of the Prandek library, for applications.
 *
 * An application opens a device by device type, installs its callbacks,
 * powers the device up, makes it ready, starts the flow of documents, answers
 * one event per document and reads the code lines and image pointers from the
 * properties. Every device function is a method sent to the device; its
 * answer comes back later as a callback on the library's event thread.
 *
 * Results: 0 is success, failures are the negative ZQ_RESULT_* codes.
 * Getters that return a value give -1 (a null pointer for the image pointer
 * getters) when they fail and leave the code for ZQGetLastError.
 *
 * Image data is never copied into the library: an image pointer points into
 * the device manager's image ring and stays valid only until the manager
 * reuses the slot or the device leaves the ready state. Copy the image inside
 * the DocImageComplete callback.
 *
 * The library supports one open device per process.
 */
#ifndef ZQ_ZQ_H
#define ZQ_ZQ_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define ZQ_API __attribute__((visibility("default")))
#else
#define ZQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the exports. */
typedef enum ZQResultCode {
    ZQ_RESULT_OK = 0,
    /* the image pointer property asked for is not set (ZQGetLastError) */
    ZQ_RESULT_IMAGE_NOT_SET = -1010,
    /* from the device manager's start: another manager runs on the machine */
    ZQ_RESULT_MANAGER_RUNNING = -1011,
    /* device type other than ZQ_DEVICE_QUINDLE or ZQ_DEVICE_DERIDEZODARUD */
    ZQ_RESULT_BAD_DEVICE_TYPE = -1017,
    /* no device manager library could be loaded for the device type */
    ZQ_RESULT_NO_MANAGER = -1018,
    /* the folder "traces" under the write folder could not be created */
    ZQ_RESULT_NO_TRACE_FOLDER = -1019,
    /* a required pointer argument is null, or a buffer or limit is too small
       (what fits is still delivered or kept); for ZQGetLastError also: the
       last command's method was refused in the present state, or by a
       device that another process owns */
    ZQ_RESULT_BAD_ARGUMENT = -1022,
    /* from the device manager's start: the timer resolution could not be set */
    ZQ_RESULT_MANAGER_TIMER = -1023,
    /* no device is open; for ZQGetLastError also: the last command's method
       could not be sent because the link to the manager is gone */
    ZQ_RESULT_NOT_OPEN = -1024
} ZQResultCode;

/* Device type numbers. Only ZQ_DEVICE_QUINDLE (USB scanners) and
   ZQ_DEVICE_DERIDEZODARUD (network scanners) can be opened. */
typedef enum ZQDeviceType {
    ZQ_DEVICE_ZQ71 = 1,
    ZQ_DEVICE_ZQ820 = 2,
    ZQ_DEVICE_ZQ820_B = 3,
    ZQ_DEVICE_ZQ4X40 = 4,
    ZQ_DEVICE_ZQ4X40_B = 5,
    ZQ_DEVICE_VMRL = 6,
    ZQ_DEVICE_QUINDLE = 7,
    ZQ_DEVICE_DERIDEZODARUD = 8,
    ZQ_DEVICE_QUINDLE_PELLIN = 9
} ZQDeviceType;

/* The handle record of the open device, returned by ZQOpenHandleEx and passed
   to every export and every callback. The library allocates and frees it. */
typedef struct PrandekHandle {
    uint32_t size;            /* ZQ_HANDLE_SIZE */
    uint32_t reserved0;       /* 0; keeps the next word pointer-aligned */
    uintptr_t appContext;     /* 0 when opened; free for the application */
    const char* description;  /* constant text naming the device series */
    uint32_t deviceType;      /* ZQDeviceType */
    uint32_t state;           /* 2 for the open device, 0 in the device list */
    uint32_t openFlags;       /* as given to ZQOpenHandleEx */
    uint32_t reserved1;       /* 0 */
} PrandekHandle;

#define ZQ_HANDLE_SIZE 40u
/* getZQDevices always lists this many records */
#define ZQ_DEVICE_LIST_COUNT 2u

/* Callbacks run on the library's event thread, one at a time: a callback that
   blocks holds up every later event. */
typedef void (*ZQHandleCallback)(PrandekHandle* handle);
typedef void (*ZQStateExceptionCallback)(PrandekHandle* handle, const char* state,
                                         const char* method, const char* message);

/* The main callback table. The size word says how much of the table the
   application fills: Connected to Warning are always taken, NVMReadComplete
   from ZQ_CALLBACK_TABLE_SIZE_NVM on, MakeReadyToFlowComplete only with the
   full ZQ_CALLBACK_TABLE_SIZE. A null slot silences its event. */
typedef struct ZQCallbackTable {
    uint32_t size;
    uint32_t reserved;
    ZQHandleCallback Connected;
    ZQHandleCallback Disconnected;
    ZQHandleCallback DocComplete;
    ZQHandleCallback DocImageComplete;
    ZQHandleCallback DocImageSnippetComplete;
    ZQHandleCallback DocReadComplete;
    ZQHandleCallback ExceptionComplete;
    ZQHandleCallback ExceptionInProgress;
    ZQHandleCallback FlowStopped;
    ZQHandleCallback HopperEmpty;
    ZQHandleCallback Idle;
    ZQHandleCallback MachineDead;
    ZQHandleCallback PoweredDown;
    ZQHandleCallback PoweredUp;
    ZQHandleCallback PoweringUp;
    ZQHandleCallback Readying;
    ZQHandleCallback ReadyToProcess;
    ZQStateExceptionCallback StateException;
    ZQHandleCallback Warning;
    ZQHandleCallback NVMReadComplete;
    ZQHandleCallback MakeReadyToFlowComplete;
} ZQCallbackTable;

#define ZQ_CALLBACK_TABLE_SIZE 176u
#define ZQ_CALLBACK_TABLE_SIZE_NVM 168u

/* The callbacks of raw device-command mode; the size word says how many
   slots are filled (ZQ_MTR_CALLBACK_TABLE_SIZE for all four). */
typedef struct ZQMtrCallbackTable {
    uint32_t size;
    uint32_t reserved;
    ZQHandleCallback MTREntered;
    ZQHandleCallback MTRExited;
    ZQHandleCallback MTRResponse;
    ZQHandleCallback MTRResponseBinary;
} ZQMtrCallbackTable;

#define ZQ_MTR_CALLBACK_TABLE_SIZE 40u

/* The raw device-command functions handed out by ZQQHVMTRI. Each takes the
   handle first and answers ZQ_RESULT_NOT_OPEN while no device is open. */
typedef struct ZQMtrInterface {
    int32_t (*GetResponseBinary)(PrandekHandle* handle, void* buffer, int32_t size,
                                 int32_t* lengthOut);
    int32_t (*SetCommandBinary)(PrandekHandle* handle, const void* data, uint32_t length);
    int32_t (*GetResponseText)(PrandekHandle* handle, char* buffer, int32_t size);
    int32_t (*SetResponseText)(PrandekHandle* handle, const char* text);
    int32_t (*GetCommandText)(PrandekHandle* handle, char* buffer, int32_t size);
    int32_t (*SetCommandText)(PrandekHandle* handle, const char* text);
    int32_t (*GetLongs)(PrandekHandle* handle, int32_t* values, int32_t count,
                        uint32_t* countOut);
    int32_t (*SetLongs)(PrandekHandle* handle, const int32_t* values, uint32_t count);
    int32_t (*Send)(PrandekHandle* handle);
    int32_t (*SendBinary)(PrandekHandle* handle, const void* data, uint32_t length);
    int32_t (*Enter)(PrandekHandle* handle);
    int32_t (*Exit)(PrandekHandle* handle);
} ZQMtrInterface;

/* Buffer size that a path getter fills, terminator included. */
#define ZQ_PATH_BUFFER_SIZE 780u

/* Opening and closing. ZQOpenHandleEx returns the address of the handle
   record, or a negative ZQResultCode (or the manager's own start result). */
ZQ_API intptr_t ZQOpenHandleEx(int32_t deviceTypeId, const char* trkBaseWrite,
                               const char* trkBaseConfig, int32_t openFlags);
ZQ_API intptr_t ZQOpenHandle(void);
ZQ_API void ZQCloseHandle(PrandekHandle* handle);
/* *count: records that out can take on entry, ZQ_DEVICE_LIST_COUNT after. */
ZQ_API int32_t getZQDevices(PrandekHandle* out, uint32_t* count);
ZQ_API int32_t ZQGetLastError(void);

/* Callback tables and the raw device-command table. */
ZQ_API int32_t ZQSetCallBacks(PrandekHandle* handle, const ZQCallbackTable* table);
ZQ_API int32_t ZQQHVMTRC(PrandekHandle* handle, const ZQMtrCallbackTable* table);
ZQ_API const ZQMtrInterface* ZQQHVMTRI(void);

/* Commands: each sends one method; the result says only whether a device was
   open. A method refused in the present state comes back through the
   StateException callback, a lost manager through MachineDead. */
ZQ_API int32_t ZQClearTrack(PrandekHandle* handle);
ZQ_API int32_t ZQDisplayLine(PrandekHandle* handle);
ZQ_API int32_t ZQDocAccept(PrandekHandle* handle);
ZQ_API int32_t ZQDocProcess(PrandekHandle* handle);
ZQ_API int32_t ZQFlowStart(PrandekHandle* handle, int32_t flowOptions);
ZQ_API int32_t ZQFlowStop(PrandekHandle* handle);
ZQ_API int32_t ZQGoIdle(PrandekHandle* handle);
ZQ_API int32_t ZQGoReadyToProcess(PrandekHandle* handle);
ZQ_API int32_t ZQImageEndOfFile(PrandekHandle* handle);
ZQ_API int32_t ZQMakeReadyToFlow(PrandekHandle* handle);
ZQ_API int32_t ZQMakeReadyToFlowTerminate(PrandekHandle* handle);
ZQ_API int32_t ZQPowerDown(PrandekHandle* handle);
ZQ_API int32_t ZQPowerUp(PrandekHandle* handle);
ZQ_API int32_t ZQReadNVMBlock(PrandekHandle* handle);
ZQ_API int32_t ZQReadStart(PrandekHandle* handle);
ZQ_API int32_t ZQResumeFeeding(PrandekHandle* handle);
ZQ_API int32_t ZQSetLED(PrandekHandle* handle);
ZQ_API int32_t ZQWriteNVMBlock(PrandekHandle* handle);

/*
 * Property accessors, one getter and one setter per property, by kind:
 *
 * long, short  int32_t getZQx(handle): the value (a short widened with its
 *              sign); -1 and ZQGetLastError() when no device is open.
 *              int32_t setZQx(handle, value): a short keeps the low 16 bits.
 * text         int32_t getZQx(handle, buffer, size): with a buffer and a
 *              size, copies at most size-1 characters and a terminator,
 *              ZQ_RESULT_BAD_ARGUMENT when cut; without, the property's
 *              maximum length. int32_t setZQx(handle, text).
 * byte data    int32_t getZQx(handle, buffer, size, lengthOut or null): as
 *              text, without terminator. int32_t setZQx(handle, data,
 *              length): keeps the property's limit, ZQ_RESULT_BAD_ARGUMENT
 *              when cut.
 * image ptr    const void* getZQx(handle): null with ZQGetLastError() when
 *              unset or no device is open. int32_t setZQx(handle, address).
 * path         int32_t getZQx(handle, buffer of ZQ_PATH_BUFFER_SIZE bytes).
 *              int32_t setZQx(handle, path).
 * long array   int32_t getZQx(handle, values, count, countOut or null).
 *              int32_t setZQx(handle, values, count).
 * track status int32_t getZQtTrackStatus(handle): bit 0 hopper empty, bit 1
 *              ID card present, read at the moment of the call.
 */
#define ZQ_DECLARE_PROPERTY_LONG(n)                                                    \
    ZQ_API int32_t getZQ##n(PrandekHandle* handle);                                    \
    ZQ_API int32_t setZQ##n(PrandekHandle* handle, int32_t value);
#define ZQ_DECLARE_PROPERTY_SHORT(n) ZQ_DECLARE_PROPERTY_LONG(n)
#define ZQ_DECLARE_PROPERTY_STATUS(n) ZQ_DECLARE_PROPERTY_LONG(n)
#define ZQ_DECLARE_PROPERTY_TEXT(n)                                                    \
    ZQ_API int32_t getZQ##n(PrandekHandle* handle, char* buffer, int32_t size);        \
    ZQ_API int32_t setZQ##n(PrandekHandle* handle, const char* text);
#define ZQ_DECLARE_PROPERTY_BYTES(n)                                                   \
    ZQ_API int32_t getZQ##n(PrandekHandle* handle, void* buffer, int32_t size,         \
                            int32_t* lengthOut);                                       \
    ZQ_API int32_t setZQ##n(PrandekHandle* handle, const void* data, uint32_t length);
#define ZQ_DECLARE_PROPERTY_IMAGE(n)                                                   \
    ZQ_API const void* getZQ##n(PrandekHandle* handle);                                \
    ZQ_API int32_t setZQ##n(PrandekHandle* handle, intptr_t address);
#define ZQ_DECLARE_PROPERTY_PATH(n)                                                    \
    ZQ_API int32_t getZQ##n(PrandekHandle* handle, char* buffer);                      \
    ZQ_API int32_t setZQ##n(PrandekHandle* handle, const char* path);
#define ZQ_DECLARE_PROPERTY_LONGS(n)                                                   \
    ZQ_API int32_t getZQ##n(PrandekHandle* handle, int32_t* values, uint32_t count,    \
                            uint32_t* countOut);                                       \
    ZQ_API int32_t setZQ##n(PrandekHandle* handle, const int32_t* values, uint32_t count);

#define ZQ_PROPERTY(kind, group, name, reset, maxLength, limit, flags)                 \
    ZQ_DECLARE_PROPERTY_##kind(group##name)
#include "zq_properties.def"
#undef ZQ_PROPERTY

#undef ZQ_DECLARE_PROPERTY_LONG
#undef ZQ_DECLARE_PROPERTY_SHORT
#undef ZQ_DECLARE_PROPERTY_STATUS
#undef ZQ_DECLARE_PROPERTY_TEXT
#undef ZQ_DECLARE_PROPERTY_BYTES
#undef ZQ_DECLARE_PROPERTY_IMAGE
#undef ZQ_DECLARE_PROPERTY_PATH
#undef ZQ_DECLARE_PROPERTY_LONGS

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The records' layout on x86-64 Linux, which applications built with other
   compilers rely on. */
#if defined(__x86_64__) && !defined(__ILP32__)
#ifdef __cplusplus
#define ZQ_STATIC_ASSERT(e, m) static_assert(e, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZQ_STATIC_ASSERT(e, m) _Static_assert(e, m)
#endif
#ifdef ZQ_STATIC_ASSERT
ZQ_STATIC_ASSERT(sizeof(PrandekHandle) == ZQ_HANDLE_SIZE, "PrandekHandle size");
ZQ_STATIC_ASSERT(offsetof(PrandekHandle, appContext) == 8, "PrandekHandle.appContext");
ZQ_STATIC_ASSERT(offsetof(PrandekHandle, description) == 16, "PrandekHandle.description");
ZQ_STATIC_ASSERT(offsetof(PrandekHandle, deviceType) == 24, "PrandekHandle.deviceType");
ZQ_STATIC_ASSERT(offsetof(PrandekHandle, openFlags) == 32, "PrandekHandle.openFlags");
ZQ_STATIC_ASSERT(sizeof(ZQCallbackTable) == ZQ_CALLBACK_TABLE_SIZE, "ZQCallbackTable size");
ZQ_STATIC_ASSERT(offsetof(ZQCallbackTable, Connected) == 8, "ZQCallbackTable.Connected");
ZQ_STATIC_ASSERT(offsetof(ZQCallbackTable, StateException) == 144,
                 "ZQCallbackTable.StateException");
ZQ_STATIC_ASSERT(offsetof(ZQCallbackTable, NVMReadComplete) + sizeof(void*) ==
                     ZQ_CALLBACK_TABLE_SIZE_NVM,
                 "ZQCallbackTable.NVMReadComplete");
ZQ_STATIC_ASSERT(sizeof(ZQMtrCallbackTable) == ZQ_MTR_CALLBACK_TABLE_SIZE,
                 "ZQMtrCallbackTable size");
ZQ_STATIC_ASSERT(sizeof(ZQMtrInterface) == 12 * sizeof(void*), "ZQMtrInterface size");
#undef ZQ_STATIC_ASSERT
#endif
#endif

#endif /* ZQ_ZQ_H */
