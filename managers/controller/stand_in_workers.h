// Stand-ins for the image and reader workers (manager worker rows 2 to 7).
// The manager runs the real reader workers on rows 4 to 7; their stand-ins
// stay for the controller's own tests, which run without the readers:
//   2, 3  front and rear image threads: every raw item is copied unchanged
//         into each rendition queue that the flow built for its side; an item
//         too large for a rendition queue becomes a failed rendition.
//   4     OCR reader: every document answered as not configured.
//   5     magnetic and double-document splitter: hands each raw item on to
//         the magnetic reader and the double-document detector.
//   6     magnetic reader: empty code line, can't-read count 0, result good.
//   7     double-document detector: detection bits 0, result good.
// Items flushed by the document-data thread (NO_ERROR_DEQUEUE_THIS) are
// dropped without a result, as the real workers do.
#pragma once

#include <cstdint>

#include "platform/kernel_objects.h"

namespace kvmgr {

class CBufQueMgr;
class InterThreadSemaphores;

struct StandInWorkerContext {
    CBufQueMgr* queues = nullptr;
    const InterThreadSemaphores* semaphores = nullptr;
    const platform::Handle* shutdownEvent = nullptr;  // ends every wait
};

inline constexpr int kFirstStandInRow = 2;
inline constexpr int kLastStandInRow = 7;
// A rendition the raw data does not fit: result 2 with these codes.
inline constexpr uint8_t kRenditionTooLargeException = 17;
inline constexpr uint8_t kRenditionTooLargeSecondary = 4;

// Runs the stand-in of one worker row until the shutdown event; 0 for a row
// without a stand-in.
uint32_t RunStandInWorker(int row, const StandInWorkerContext& context);

}  // namespace kvmgr
