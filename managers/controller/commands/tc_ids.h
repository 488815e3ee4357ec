// Track-command ids and the file types of the file transfer. The names are the
// ones the dispatcher traces.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvmgr {

// Ids with no command (24, 30 to 32, 38, 43) and ids above 52 are answered as
// unknown commands.
enum class TcId : uint32_t {
    TC_GO_IDLE = 0,
    TC_XFER_FILE = 1,
    TC_READ_FLASH_BYTE = 2,
    TC_READ_MEM_ADDR = 3,
    TC_WRITE_MEM_ADDR = 4,
    TC_SCANLINE_CAPTURE = 5,
    TC_STORE_CALIBRATION_LEVELS = 6,
    TC_GET_CALIBRATION_RESULTS = 7,
    TC_RUN_MTR = 8,
    TC_GET_REVISION = 9,
    TC_GET_CAMERA_TYPES = 10,
    TC_SET_CAMERA_LEVELS = 11,
    TC_GET_MACHINE_STATISTICS = 12,
    TC_SET_MACHINE_STATISTICS = 13,
    TC_GET_MACHINE_STATUS = 14,
    TC_GET_DOCUMENT_LENGTH = 15,
    TC_SET_USER_LEDS = 16,
    TC_CONFIGURE_MACHINE = 17,
    TC_COMPENSATE_SENSORS = 18,
    TC_GO_READY_TO_PROCESS = 19,
    TC_SEND_DOCUMENT_PARAMS = 20,
    TC_RUN_MOTORS = 21,
    TC_SEND_ENDORSEMENT = 22,
    TC_DISPOSE_DOCUMENT = 23,
    TC_GET_MACHINE_CAPABILITIES = 25,
    TC_IMAGE_SETUP = 26,
    TC_READER_SETUP = 27,
    TC_ENDORSER_SETUP = 28,
    TC_CALIBRATE_CAMERA = 29,
    TC_GET_ENDORSER_INFO = 33,
    TC_WRITE_ENDORSER_MEM = 34,
    TC_GET_APP_STATS = 35,
    TC_SET_APP_STATS = 36,
    TC_ENDORSER_NOSE_BLOW = 37,
    TC_STORE_DBLDOC_CAL_DATA = 39,
    TC_RAW_SCANLINE_SETUP = 40,
    TC_RAW_SCANLINE_XFER = 41,
    TC_GET_CALIBRATION_LEVELS = 42,
    TC_DISABLE_NORMALIZATION = 44,
    TC_GET_TEB_REVISION = 45,
    TC_RETRIEVE_NVM_APP_DATA = 46,
    TC_STORE_NVM_APP_DATA = 47,
    TC_CHECK_FOR_DOCUMENT = 48,
    TC_GET_MACHINE_FEATURES = 49,
    TC_GET_IMAGE_RESOLUTION = 50,
    TC_GET_DEVICE_PARAMETERS = 51,
    TC_STORE_DEVICE_PARAMETERS = 52,
};

inline constexpr uint32_t kTcIdCount = 53;  // ids 0 to 52
inline constexpr std::string_view kUnknownTrackCommandName = "Unknown Track Command";

enum class TcFileType : uint32_t {
    FILE_RD_TRACE = 0,
    FILE_RD_FLASH_PROM = 1,
    FILE_WR_LANVET = 2,
    FILE_WR_TEB = 3,
    FILE_WR_FLASH_PROM = 4,
    FILE_WR_FPGA = 5,
    FILE_WR_MOTOR_RAMP_TBL_FDR = 6,
    FILE_WR_MOTOR_RAMP_TBL_TRK = 7,
};

inline constexpr uint32_t kTcFileTypeCount = 8;  // types 0 to 7
// Traced for a file type of 8 or above, which is answered (2, 18, 2).
inline constexpr std::string_view kUnknownFileTypeName = "TC_XFER_FILE: Unknown file type";
// Traced in front of a known file type's name.
inline constexpr std::string_view kXferFileTracePrefix = "TC_XFER_FILE: ";

}  // namespace kvmgr
