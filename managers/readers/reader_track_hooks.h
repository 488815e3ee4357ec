// Hands the track-command thread the readers' part of TC_READER_SETUP.
#pragma once

namespace kvmgr {
class TrackCommandRunner;
}

namespace kvmgr::readers {

class ReaderWorkers;

// Both borrowed; the workers outlive the runner's thread.
void InstallReaderServices(TrackCommandRunner& runner, ReaderWorkers& workers);

}  // namespace kvmgr::readers
