// The code-line readers' worker threads and their set-up, as the USB
// manager runs them on its worker rows 4 to 7:
//   4  ProcessOcrThread: one OcrResult per OcrRaw band;
//   5  ProcessMicrDblDocThread: splits each raw reader record into the
//      magnetic waveform (baseline removed) and the detector data, keeps the
//      last ten of each for the diagnostic report, writes the dump files;
//   6  ProcessMicrThread: decodes each waveform into a code-line result;
//   7  ProcessDblDocThread: runs double-document detection on each item.
// The track-command thread calls SetupReaders and the double-document
// set-up (TC_READER_SETUP) while no documents flow; the set-up values and
// the histories are guarded by one lock, taken for each item.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "managers/controller/commands/tc_result.h"
#include "managers/readers/ddoc_detector.h"
#include "managers/readers/micr_decoder.h"
#include "managers/readers/ocr_reader.h"
#include "platform/kernel_objects.h"

namespace kvmgr {
class CBufQueMgr;
class InterThreadSemaphores;
class WCTrace;
struct ApplicationSettings;
}  // namespace kvmgr

namespace kvmgr::readers {

struct ReaderWorkerContext {
    CBufQueMgr* queues = nullptr;                     // borrowed, as are the rest
    const InterThreadSemaphores* semaphores = nullptr;
    const platform::Handle* shutdownEvent = nullptr;  // ends every wait
    WCTrace* trace = nullptr;                         // null: no traces
    std::string writeRoot;                            // trkBaseWrite, Windows-style, no separator at its end
};

inline constexpr int kMicrLeadInBytes = 500;
inline constexpr int kHistoryEntries = 10;
inline constexpr int kHistoryBytes = 20000;
inline constexpr int kBaselineCentre = 2048;
inline constexpr int kBaselinePairs = 256;
inline constexpr uint8_t kBadPartialException = 17;
inline constexpr uint8_t kBadPartialSecondary = 0x80;

// CodelineResult (MicrResult items), packed.
inline constexpr std::size_t kResultReaderKindAt = 15;
inline constexpr std::size_t kResultLengthAt = 16;
inline constexpr std::size_t kResultSecondLengthAt = 20;
inline constexpr std::size_t kResultExtNegAt = 28;
inline constexpr std::size_t kResultExtPosAt = 32;
inline constexpr std::size_t kResultDirectionAt = 36;
inline constexpr std::size_t kResultTextAt = 40;
inline constexpr std::size_t kResultTextBytes = 98;
inline constexpr uint8_t kReaderKindMagnetic = 1;
inline constexpr uint8_t kReaderKindOptical = 2;
inline constexpr uint8_t kReaderKindOpticalWithMocr = 3;

// DoubleDocResult: the detection status and the two LED levels as the
// track controller reads them.
inline constexpr std::size_t kDdocStatusAt = 15;
inline constexpr std::size_t kDdocLedLowerAt = 19;
inline constexpr std::size_t kDdocLedUpperAt = 20;

struct HistoryEntry {
    uint8_t docId = 0;
    uint16_t baseline = 0;
    uint16_t bytes = 0;
    std::array<uint8_t, kHistoryBytes> data{};
};
struct AdcHistoryEntry {
    uint8_t docId = 0;
    uint16_t bytes = 0;
    std::array<uint8_t, kDdocDetailBytes> data{};
};

class ReaderWorkers {
public:
    explicit ReaderWorkers(ReaderWorkerContext context);
    ~ReaderWorkers();
    ReaderWorkers(const ReaderWorkers&) = delete;
    ReaderWorkers& operator=(const ReaderWorkers&) = delete;

    // ---- Set-up (track-command thread) -----------------------------------------------
    TcResult SetupReaders(const ApplicationSettings& settings);
    void setDoubleDocCalibration(uint8_t mode, uint8_t lower, uint8_t upper);
    void LoadDdocParameters();
    void EnableAlternateDdoc(bool enable);
    // The flip/rotate answer of the shell, taken at set-up; tests replace it.
    void setFlipRotateEnabled(bool enabled);

    // ---- Worker threads ----------------------------------------------------------------
    // Each runs until the shutdown event and returns 0.
    uint32_t runRow(int row);
    uint32_t ProcessOcrThread();
    uint32_t ProcessMicrDblDocThread();
    uint32_t ProcessMicrThread();
    uint32_t ProcessDblDocThread();
    // One item each; false when the wait for an item ended on shutdown.
    bool ProcessMicrDoubleDoc();
    bool ProcessMicrItem();
    bool ProcessDblDocItem();
    bool ProcessOcrItem();

    // ---- Diagnostics ---------------------------------------------------------------------
    void DumpMicrDblDocHistory();

    // ---- What tests look at -------------------------------------------------------------
    bool micrEnabled() const;
    int micrMode() const;
    bool micrByOcr() const;
    std::array<int, 2> ocrStates() const;
    MicrDecoder& decoder() { return decoder_; }
    DdocDetector& detector() { return detector_; }
    OcrEngine& ocr() { return ocr_; }

private:
    std::string binPath(const std::string& name) const;
    std::string runtimePath(const std::string& tail) const;
    bool loadMicrFont(int mode, int characters, const ApplicationSettings& settings);
    void writeDdocCsv(uint32_t docId, const uint8_t* data, std::size_t bytes);
    uint8_t* openNew(int id);
    uint8_t* takeOldest(int id);

    ReaderWorkerContext c_;
    mutable std::mutex lock_;  // set-up values, decoder, detector, histories

    MicrDecoder decoder_;
    DdocDetector detector_;
    OcrEngine ocr_;
    bool micrEnabled_ = false;
    bool micrAdjustmentDisabled_ = false;
    bool flipRotate_ = false;
    bool flipRotateForced_ = false;
    int minimumCharacters_ = 11;
    uint8_t ddocMode_ = 0;
    std::array<uint8_t, 2> ddocCalibration_{};

    std::vector<HistoryEntry> micrHistory_, dblDocHistory_;
    std::vector<AdcHistoryEntry> adcHistory_;
    int historyIndex_ = 0, historyFill_ = 0;
    int adcIndex_ = 0, adcFill_ = 0;
    std::vector<int16_t> samples_;  // one waveform, reused
    std::vector<uint8_t> ddocBytes_;
};

}  // namespace kvmgr::readers
