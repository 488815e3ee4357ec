/*
 * Binds two outside libraries at run time and forwards calls to them through stored function
 * pointers. load() opens a library in the given folder and looks its functions up by name; the
 * wrappers then go through those pointers, each testing its own before the call. The pointers
 * start out null, so a wrapper used before load() returns kSecurityAbsent or, for the alert, does
 * nothing.
 */
#include "managers/storage/image_security.h"

namespace storage {
namespace {

// The functions storage calls, in the order of functions_.
enum Function : int {
    // Each value indexes both kFunctionNames and functions_, so a new function needs the same
    // position in both and a larger functions_. A swapped pair of names would be called with each
    // other's signature.
    kRegisterYRC, kInit, kGoReady, kGetActiveCertificate, kSignBuffer, kGetSecurityOriginator,
    kGetSecurityAuthenticator, kGetSecurityActiveKeyName, kGoIdle, kDumpTrace,
};
constexpr const char* kFunctionNames[] = {
    "is_RegisterYRC", "is_Init", "is_GoReady", "is_GetActiveCertificate", "is_SignBuffer",
    "is_GetSecurityOriginator", "is_GetSecurityAuthenticator", "is_GetSecurityActiveKeyName", "is_GoIdle",
    "is_DumpTrace",
};
// Looked up with the others, never called.
constexpr const char* kUnusedNames[] = {
    "is_GetEnabled", "is_SetAdminAccess", "is_CreateKeyPair", "is_SetActiveKeyPair", "is_CreateCertReq",
    "is_CreateCertReqEx", "is_GetPublicKey", "is_SetCertificate", "is_SetCertificateFromFile",
    "is_GetActiveKeyIndex", "is_GetCertificateInfo", "is_GetCertificate", "is_GetCertificateToFile",
    "is_DeleteCertificate", "is_CheckPassword", "is_SetPassword", "is_DeleteKey", "is_GetKeyInfo",
    "is_SetAdminSettings", "is_GetAdminSettings", "is_IsYRCRunning", "is_TokenReset", "is_SetEvent",
    "is_LoadActiveKey", "is_GetKeyAuditInfo", "is_CheckCertUIDForTrack", "is_GetCertificateAttr",
    "is_CertDERtoHTML", "is_VerifyBuffer",
};
// 10 names that are called plus 29 that are only looked up.
static_assert(std::size(kFunctionNames) + std::size(kUnusedNames) == 39);

// "/opt/lib" and "/opt/lib/" both give "/opt/lib/vorlask.dll"; an empty folder gives the bare
// name, which leaves the search to the loader.
std::string inFolder(const std::string& folder, const char* name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

SecurityLibrary::~SecurityLibrary() = default;

bool SecurityLibrary::load(const std::string& folder) {
    library_ = platform::Library::load(inFolder(folder, "vorlask.dll"));
    if (!library_) return false;
    // A name that is not found does not fail the load; its wrapper answers for it when called.
    for (size_t i = 0; i < std::size(kFunctionNames); ++i) functions_[i] = library_.symbol(kFunctionNames[i]);
    for (const char* name : kUnusedNames) (void)library_.symbol(name);
    return true;
}

// Returns on both paths, so a wrapper needs no return of its own. The cast is unchecked, so type
// must match the library's real signature. The commas inside the parentheses of type do not split
// the macro argument.
#define ZQ_SECURITY_CALL(index, type, ...)                                       \
    do {                                                                         \
        if (!functions_[index]) return kSecurityAbsent;                          \
        return reinterpret_cast<type>(functions_[index])(__VA_ARGS__);           \
    } while (0)

int32_t SecurityLibrary::RegisterYRC() { ZQ_SECURITY_CALL(kRegisterYRC, int32_t (*)()); }
int32_t SecurityLibrary::Init(int32_t a, int32_t b) { ZQ_SECURITY_CALL(kInit, int32_t (*)(int32_t, int32_t), a, b); }
int32_t SecurityLibrary::GoReady() { ZQ_SECURITY_CALL(kGoReady, int32_t (*)()); }
// The length the library writes is passed on as it is; the caller must bound it before reading the
// buffer.
int32_t SecurityLibrary::GetActiveCertificate(uint8_t* buffer, uint32_t* length, uint8_t* info) {
    ZQ_SECURITY_CALL(kGetActiveCertificate, int32_t (*)(uint8_t*, uint32_t*, uint8_t*), buffer, length, info);
}
int32_t SecurityLibrary::SignBuffer(const uint8_t* data, uint32_t length, uint8_t* signature,
                                    uint32_t* signatureLength) {
    ZQ_SECURITY_CALL(kSignBuffer, int32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t*), data, length, signature,
                     signatureLength);
}
int32_t SecurityLibrary::GetSecurityOriginator(char* buffer, int32_t length) {
    ZQ_SECURITY_CALL(kGetSecurityOriginator, int32_t (*)(char*, int32_t), buffer, length);
}
int32_t SecurityLibrary::GetSecurityAuthenticator(char* buffer, int32_t length) {
    ZQ_SECURITY_CALL(kGetSecurityAuthenticator, int32_t (*)(char*, int32_t), buffer, length);
}
int32_t SecurityLibrary::GetSecurityActiveKeyName(char* buffer, int32_t length) {
    ZQ_SECURITY_CALL(kGetSecurityActiveKeyName, int32_t (*)(char*, int32_t), buffer, length);
}
int32_t SecurityLibrary::GoIdle() { ZQ_SECURITY_CALL(kGoIdle, int32_t (*)()); }
int32_t SecurityLibrary::DumpTrace(const char* folder) {
    ZQ_SECURITY_CALL(kDumpTrace, int32_t (*)(const char*), folder);
}

#undef ZQ_SECURITY_CALL

AlertLibrary::~AlertLibrary() = default;

bool AlertLibrary::load(const std::string& folder) {
    library_ = platform::Library::load(inFolder(folder, "Tremlow.dll"));
    if (!library_) return false;
    // True means only that the library loaded; without this function raise() stays silent.
    function_ = library_.symbol("ImageProcessAlert");
    return true;
}

void AlertLibrary::raise(int32_t code) {
    if (!function_) return;
    reinterpret_cast<void (*)(const char*, int32_t)>(function_)("YRC Storage", code);
}

}  // namespace storage
