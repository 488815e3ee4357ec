#include "managers/shell/configuration_dump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "interface/link/link_records.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/settings_store.h"

namespace kvmgr {

namespace {

constexpr const char* kStorageKey = "SOFTWARE\\MIREVALE\\Quindle";
constexpr std::size_t kPasswordLabelWidth = 17;
constexpr std::size_t kLineBytes = 600;

void line(TraceDumpSink& sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
void line(TraceDumpSink& sink, const char* format, ...) {
    char text[kLineBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink.write(text);
    sink.write("\r\n");
}

std::string bounded(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

void readyProperties(TraceDumpSink& sink, const zqlink::MethodReadyToProcess& r) {
    line(sink, "[i Properties]");
    line(sink, "iEndFontSetUp=%s", bounded(r.endFontSetup, sizeof r.endFontSetup).c_str());
    line(sink, "iEndorserLines=0x%x", static_cast<unsigned>(r.endorserLines));
    line(sink, "iEndRearSequenceNumberStart=0x%x", static_cast<unsigned>(r.endRearSequenceNumberStart));
    line(sink, "iEndRearSequenceNumberIncrement=0x%x", static_cast<unsigned>(r.endRearSequenceNumberIncrement));
    line(sink, "iImageStoragePath=%s", bounded(r.imageStoragePath, sizeof r.imageStoragePath).c_str());
    // Annotation text prints as text; binary annotation bytes as their values.
    const auto* annotate = reinterpret_cast<const char*>(r.imgAnnotate);
    const std::size_t length = ::strnlen(annotate, sizeof r.imgAnnotate);
    bool printable = length < sizeof r.imgAnnotate;
    for (std::size_t i = 0; i < length; ++i) printable &= r.imgAnnotate[i] >= 0x20 && r.imgAnnotate[i] < 0x7F;
    if (printable) {
        line(sink, "iImgAnnotate=%s", bounded(annotate, sizeof r.imgAnnotate).c_str());
    } else {
        std::string text = "iImgAnnotateSA=";
        char piece[16];
        for (std::size_t i = 0; i < sizeof r.imgAnnotate; ++i) {
            std::snprintf(piece, sizeof piece, i == 0 ? "0x%x" : " ,0x%x", r.imgAnnotate[i]);
            text += piece;
        }
        line(sink, "%s", text.c_str());
    }
    line(sink, "iImgCarSetupFilePath=%s", bounded(r.imgCarSetupFilePath, sizeof r.imgCarSetupFilePath).c_str());
    line(sink, "iImgImageDirectory=%s", bounded(r.imgImageDirectory, sizeof r.imgImageDirectory).c_str());
    line(sink, "iMandatoryDevices=0x%x", static_cast<unsigned>(r.mandatoryDevices));
    line(sink, "iOptions=0x%x", static_cast<unsigned>(r.options));
    line(sink, "// Bits 1 and 0 control Double Document detection.");
    line(sink, "// 0 = Use Reader.ini setting. 1 = EnableDoubleDocument. 2 = DisableDoubleDocument.");
    line(sink, "// Bit 2 controls Next Doc Endorsement mode.");
    switch (r.options & 0x3) {
    case 1: line(sink, "//   DoubleDocument Enabled"); break;
    case 2: line(sink, "//   DoubleDocument Disabled"); break;
    default: line(sink, "//   DoubleDocument controlled by Reader INI file"); break;
    }
    line(sink, "//   NextDoc Endorse Mode = %s", (r.options & 0x4) != 0 ? "TRUE" : "FALSE");
    line(sink, "iOutputXML=%d", static_cast<int>(r.outputXml));
}

}  // namespace

void dumpConfiguration(TraceDumpSink& sink, const ApplicationSettings& s, const std::vector<uint8_t>& ready) {
    line(sink, "NOTE: The values listed are the Default value and the actual internal value (in that order).");
    line(sink, "NOTE: For example COMPRESSIONTYPE=0, 2 means 2 is the actual set value, and 0 is what would be set");
    line(sink, "if nothing was returned when reading the INI file.");
    line(sink, "[READER_INI_GENERAL]");
    line(sink, "TRUNCATIONLENGTH=0, %d", static_cast<int>(s.TRUNCATIONLENGTH));
    line(sink, "MICRCOMBINED=0, %d", static_cast<int>(s.MICRCOMBINED));
    line(sink, "RETURNDOCLENGTH=0, %d", static_cast<int>(s.RETURNDOCLENGTH));
    line(sink, "NOSPACESFROMREADER=0, %d", static_cast<int>(s.NOSPACESFROMREADER));
    // \todo The reader, image and endorser sections list every key of the
    // set-up files beside its default.
    if (ready.size() >= sizeof(zqlink::MethodReadyToProcess)) {
        zqlink::MethodReadyToProcess record;
        std::memcpy(&record, ready.data(), sizeof record);
        readyProperties(sink, record);
    }
}

long storageSettingsDump(TraceDumpSink& sink) {
    namespace settings = platform::settings;
    if (!settings::keyExists(kStorageKey)) {
        platform::debugPrintf("Error regopenkeyex1 result=%d\n", static_cast<int>(settings::kNotFound));
        return settings::kNotFound;
    }
    auto failed = [](const char* name, long rc) {
        platform::debugPrintf("Error regqueryvalue %s result=%d GetLastError %d\n", name, static_cast<int>(rc),
                              static_cast<int>(rc));
    };
    auto text = [&](const char* name, std::size_t capacity) {
        std::string value;
        const long rc = settings::queryString(kStorageKey, name, value);
        if (rc != settings::kOk) {
            failed(name, rc);
            return std::string();
        }
        return value.substr(0, capacity - 1);
    };
    auto number = [&](const char* name) {
        uint32_t value = 0;
        const long rc = settings::queryDword(kStorageKey, name, value);
        if (rc != settings::kOk) failed(name, rc);
        return rc == settings::kOk ? value : 0u;
    };
    const std::string drive = text("DriveLetter", 2);
    const std::string path = text("StoragePathName", 256);
    const uint32_t network = number("NetworkStorage");
    const std::string user = text("UserName", 50);
    settings::Secret password;
    if (const long rc = settings::querySecret(kStorageKey, "password", password); rc != settings::kOk)
        failed("password", rc);
    const uint32_t openClose = number("DisplayFileOpenClose");
    const uint32_t writes = number("DisplayFileWrites");
    line(sink, "DRIVE LETTER     %s", drive.c_str());
    line(sink, "STORAGE PATH     %s", path.c_str());
    line(sink, "NETWORK STORAGE  %d", static_cast<int>(network));
    line(sink, "USER NAME        %s", user.c_str());
    // The stored password never reaches the report: only whether there is one.
    std::string label = "PASSWORD";
    label.resize(kPasswordLabelWidth, ' ');
    line(sink, "%s%s", label.c_str(), password.empty() ? "" : "********");
    line(sink, "OPENCLOSE FLAG   %d", static_cast<int>(openClose));
    line(sink, "WRITES FLAG      %d", static_cast<int>(writes));
    return 0;
}

}  // namespace kvmgr
