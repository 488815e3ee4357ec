#include "managers/imaging/image_track_hooks.h"

#include "managers/controller/commands/tc_ids.h"
#include "managers/controller/commands/track_command_context.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/track_command_runner.h"
#include "managers/controller/usb/wire.h"
#include "managers/imaging/image_processing.h"

namespace kvmgr {

void AddImageDeviceRequests(TrackCommandRunner& runner, ImageServices& services) {
    TrackCommandContext* ctx = &runner.context();
    services.getImageResolution = [ctx](uint16_t* x, uint16_t* y) {
        std::array<uint8_t, 4> answer{};
        const TcResult r = tcGetImageResolution(*ctx, answer);
        *x = wire::loadLe16(answer.data());
        *y = wire::loadLe16(answer.data() + 2);
        return r;
    };
    services.sendCameraNormTable = [ctx](std::span<const uint8_t> table, uint16_t camera) {
        return SendCameraNormTable(*ctx, table, camera);
    };
}

void InstallImageServices(TrackCommandRunner& runner, ImageProcessing& imaging) {
    NeighbourServices& s = runner.services();
    auto previous = s.imageLibrary;
    s.imageLibrary = [&imaging, previous](uint32_t id, std::span<const uint8_t> command, std::span<uint8_t> result,
                                          const ApplicationSettings* settings) -> TcResult {
        if (id == static_cast<uint32_t>(TcId::TC_IMAGE_SETUP) && settings != nullptr)
            return imaging.SetupImaging(*settings, false);
        return previous ? previous(id, command, result, settings) : TcResult{};
    };
}

}  // namespace kvmgr
