// Installs a trace with the network catalogue for the time of a test and
// gives its records as text.
#pragma once

#include <string>

#include "managers/network/net_trace.h"
#include "managers/shell/wc_trace.h"

namespace kvomgr::testing {

class TraceCapture {
public:
    TraceCapture() : trace_(kvmgr::TraceTimeBase::steady(), NetTraceCatalogue::table()) { setNetTrace(&trace_); }
    ~TraceCapture() { setNetTrace(nullptr); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string text() {
        kvmgr::StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        return sink.text;
    }
    kvmgr::WCTrace& trace() { return trace_; }

private:
    kvmgr::WCTrace trace_;
};

}  // namespace kvomgr::testing
