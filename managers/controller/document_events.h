// The events that finish a document for the application, built from its
// record: the image events (front, or front and rear) with the buffers the
// record owns, and the process-document-complete event. The completion
// threads send them as documents finish; the link sends those of a flushed
// document.
#pragma once

#include <cstdint>

#include "interface/link/link_records.h"
#include "managers/controller/track_document_record.h"
#include "managers/shell/rq_event.h"

namespace kvmgr {

struct ImageEventRecord {
    RqEvent event;
    zqlink::EventDocImageComplete record{};
};

// side 'f': the front renditions only; 'r': front and rear. The buffers stay
// the record's (release flag 0): they leave with the record.
ImageEventRecord BuildImageEvent(char side, const TrackDocumentRecord& record, uint32_t sorterId,
                                 bool colourRequested);

zqlink::EventProcessDocComplete BuildProcessDocComplete(const TrackDocumentRecord& record, uint32_t sorterId);

}  // namespace kvmgr
