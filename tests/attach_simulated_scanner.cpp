// Linked into a C application beside its own code: attaches the simulated
// scanner's track controller before main runs, as the end-to-end sessions do,
// so that the application itself needs nothing but zq.h.
#include "sim/usb_scanner/simulated_scanner.h"

namespace {

[[maybe_unused]] const bool attached = [] {
    sim::SimulatedScanner& scanner = sim::SimulatedScanner::instance();
    scanner.reset();
    scanner.attach(sim::ScannerFunction::TrackController);
    return true;
}();

}  // namespace
