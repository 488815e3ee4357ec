// Names and fixed sizes of the kernel objects through which Prandek and a
// device manager meet. Both sides run in one process but talk only through
// these named objects, so every name here must match on both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zqlink {

// The application link: two rings of method and event records in one mapping,
// a status block, and one auto-reset event per direction.
inline constexpr std::string_view kZqMemoryName = "ZQMEMORY";
inline constexpr std::string_view kTrkStatusMemoryName = "TRKSTATUSMEMORY";
inline constexpr std::string_view kZqTrackOutName = "ZQTRACKOUT";  // set after a method is written
inline constexpr std::string_view kZqTrackInName = "ZQTRACKIN";    // set after an event is written
// Held by the library while it writes a method into its slot, and by the
// manager while it copies the method ring for a report.
inline constexpr std::string_view kZqMethodRingLockName = "ZQMETHODRINGLOCK";
// How long either side waits for that lock.
inline constexpr uint32_t kMethodRingLockWaitMs = 1000;

// Set by the manager's link when the application went away; the controller's
// state handlers include it in their waits.
inline constexpr std::string_view kAppProcessTrackCtrlStateMachineName =
    "EVT_AppProcessTrackCtrlStateMachine";

// Objects that no part of the system creates; opened only when they exist.
inline constexpr std::string_view kZqOcxDestructorCalledName = "ZQOCXDESTRUCTORCALLED";
inline constexpr std::string_view kSmlOutName = "SMLOUT";
inline constexpr std::string_view kSmlInName = "SMLIN";
inline constexpr std::string_view kSmlMemoryName = "SMLMEMORY";

// Where each document's images lie: the slot table and the image rings (the
// rings' names by image type are in image_slots.h).
inline constexpr std::string_view kOimSlotTableName = "ARRAY_OF_OIM_POINTERS";

// The properties block that Prandek creates to tell the manager its folders,
// and the event that serves as its lock (auto-reset, created set).
inline constexpr std::string_view kPropertiesMemoryName = "PRANDEKPROPERTIESMEMORY";
inline constexpr std::string_view kPropertiesNotBusyName = "PRANDEKPROPERTIESNOTBUSY";

// Machine-wide guards by which the two managers (and the plug-in) exclude
// each other.
inline constexpr std::string_view kUsbManagerGuardName = "Global\\WManagerAtomNameEvent";
inline constexpr std::string_view kNetworkManagerGuardName =
    "Global\\DeridezOdarudManagerAtomNameEvent";

// Sizes of the mappings, in bytes.
inline constexpr size_t kZqMemorySize = 139664;
inline constexpr size_t kTrkStatusMemorySize = 66;
inline constexpr size_t kOimSlotTableSize = 4608;
inline constexpr size_t kPropertiesMemorySize = 2344;

// Poll intervals of a producer that finds its ring full. Neither side has a
// time limit of its own; a waiting side also ends on its shutdown event.
inline constexpr uint32_t kEventRingFullPollMs = 1;    // manager writing events
inline constexpr uint32_t kMethodRingFullPollMs = 30;  // Prandek writing methods

// How long a writer of the properties block waits for its lock.
inline constexpr uint32_t kPropertiesLockTimeoutMs = 5000;

// Allocation granularity of the original platform. Image ring slots are whole
// multiples of it so that one slot can be mapped alone at its own offset.
inline constexpr uint32_t kAllocationGranularity = 65536;

}  // namespace zqlink
