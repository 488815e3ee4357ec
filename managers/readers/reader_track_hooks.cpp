/*
 * Fills four slots of the runner's service table with lambdas that forward to the reader workers;
 * the methods they call take the workers' own lock, so a set-up command waits for decoding in
 * progress instead of changing fonts under it.
 */
#include "managers/readers/reader_track_hooks.h"

#include "managers/controller/commands/track_command_context.h"
#include "managers/controller/track_command_runner.h"
#include "managers/readers/reader_workers.h"

namespace kvmgr::readers {

void InstallReaderServices(TrackCommandRunner& runner, ReaderWorkers& r) {
    NeighbourServices& s = runner.services();
    s.SetupReaders = [&r](const ApplicationSettings& settings) { return r.SetupReaders(settings); };
    s.setDoubleDocCalibration = [&r](uint8_t mode, uint8_t lower, uint8_t upper) {
        r.setDoubleDocCalibration(mode, lower, upper);
    };
    s.LoadDdocParameters = [&r] { r.LoadDdocParameters(); };
    s.EnableAlternateDdoc = [&r](bool enable) { r.EnableAlternateDdoc(enable); };
}

}  // namespace kvmgr::readers
