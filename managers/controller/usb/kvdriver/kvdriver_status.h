// How libusb's results become the kit's statuses. The transport acts on a few
// of them: a time-out, a missing device, and anything at or above 0xC0000000,
// which it takes for a halted pipe and clears.
#pragma once

#include <libusb.h>

#include "managers/controller/usb/kvdriver/kvdriver.h"

namespace kvdriver {

// A result of a libusb call (libusb_error).
constexpr WD_STATUS statusOfLibusbError(int error) {
    switch (error) {
    case LIBUSB_SUCCESS: return KVD_STATUS_SUCCESS;
    case LIBUSB_ERROR_TIMEOUT: return KVD_STATUS_TIMEOUT;
    case LIBUSB_ERROR_PIPE: return KVD_STATUS_STALL;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return KVD_STATUS_DEVICE_NOT_FOUND;
    case LIBUSB_ERROR_OVERFLOW: return KVD_STATUS_BABBLE;
    case LIBUSB_ERROR_IO: return KVD_STATUS_TRANSACTION_ERROR;
    case LIBUSB_ERROR_INVALID_PARAM: return KVD_STATUS_INVALID_PARAMETER;
    case LIBUSB_ERROR_INTERRUPTED: return KVD_STATUS_CANCELLED;
    default: return KVD_STATUS_INTERNAL_ERROR;
    }
}

// The end state of an asynchronous transfer (libusb_transfer_status).
constexpr WD_STATUS statusOfTransfer(int status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return KVD_STATUS_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT: return KVD_STATUS_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return KVD_STATUS_STALL;
    case LIBUSB_TRANSFER_NO_DEVICE: return KVD_STATUS_DEVICE_NOT_FOUND;
    case LIBUSB_TRANSFER_OVERFLOW: return KVD_STATUS_BABBLE;
    case LIBUSB_TRANSFER_CANCELLED: return KVD_STATUS_CANCELLED;
    case LIBUSB_TRANSFER_ERROR:
    default: return KVD_STATUS_TRANSACTION_ERROR;
    }
}

}  // namespace kvdriver
