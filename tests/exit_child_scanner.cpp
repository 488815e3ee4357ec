// The one call of the exit-test application that the public interface does
// not offer yet: the simulated scanner plugged in before the open, as the
// end-to-end sessions do.
#include "sim/usb_scanner/simulated_scanner.h"

extern "C" void exit_child_attach_scanner() {
    sim::SimulatedScanner& scanner = sim::SimulatedScanner::instance();
    scanner.reset();
    scanner.attach(sim::ScannerFunction::TrackController);
}
