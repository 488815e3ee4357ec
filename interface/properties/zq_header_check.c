/* Compiled as C to prove that zq.h serves C applications; the layout it sees
   is handed to zq_header_test, which compares it with the C++ view. */
#include "zq/zq.h"

struct ZqCLayout {
    size_t handleSize;
    size_t handleDescription;
    size_t handleDeviceType;
    size_t callbackTableSize;
    size_t callbackStateException;
    size_t callbackMakeReadyToFlowComplete;
    size_t mtrCallbackTableSize;
    size_t mtrInterfaceSize;
    size_t mtrExit;
    size_t imageGetterResult;
    size_t propertyCount;
    int notOpen;
};

void zqCLayout(struct ZqCLayout* out);

void zqCLayout(struct ZqCLayout* out) {
    out->handleSize = sizeof(PrandekHandle);
    out->handleDescription = offsetof(PrandekHandle, description);
    out->handleDeviceType = offsetof(PrandekHandle, deviceType);
    out->callbackTableSize = sizeof(ZQCallbackTable);
    out->callbackStateException = offsetof(ZQCallbackTable, StateException);
    out->callbackMakeReadyToFlowComplete = offsetof(ZQCallbackTable, MakeReadyToFlowComplete);
    out->mtrCallbackTableSize = sizeof(ZQMtrCallbackTable);
    out->mtrInterfaceSize = sizeof(ZQMtrInterface);
    out->mtrExit = offsetof(ZQMtrInterface, Exit);
    /* unevaluated: names the declaration without needing the library */
    out->imageGetterResult = sizeof(getZQimg1FrontPtr((PrandekHandle*)0));
    out->propertyCount = 0
#define ZQ_PROPERTY(kind, group, name, reset, maxLength, limit, flags) +1
#include "zq/zq_properties.def"
#undef ZQ_PROPERTY
        ;
    out->notOpen = ZQ_RESULT_NOT_OPEN;
}
