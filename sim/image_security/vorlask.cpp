// Stand-in for the image-security library "vorlask.dll": signs images with an
// ECDSA P-256 key over SHA-256, with OpenSSL. The key and its certificate lie
// in the folder named by [SOFTWARE\MIREVALE\Vorlask] KeyFolder of the settings
// ("signing.key", which must have mode 0600, and "signing.crt"); nothing is
// built in. A certificate whose common name holds "TEST" is a test
// certificate. Faults on cue: a non-zero dword FailInit, FailGoReady,
// FailCertificate, FailSign or FailNames under the same key is returned by
// that call instead of its work.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/settings_store.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\MIREVALE\\Vorlask";
constexpr int32_t kTokenMissing = 5;
constexpr int32_t kExpired = 26;
constexpr int32_t kNotYetValid = 27;
constexpr int32_t kNearExpiry = 4097;
constexpr int32_t kTestCertificate = 4098;
constexpr int32_t kTestNearExpiry = 4099;
constexpr int kNearExpiryDays = 30;

uint32_t fault(const char* name) {
    uint32_t value = 0;
    if (platform::settings::queryDword(kKey, name, value) != platform::settings::kOk) return 0;
    return value;
}

std::string folder() {
    std::string value;
    platform::settings::queryString(kKey, "KeyFolder", value);
    return value;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

EVP_PKEY* loadKey() {
    const std::string path = folder() + "/signing.key";
    struct stat st {};
    if (folder().empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return nullptr;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    return file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr;
}

X509* loadCertificate() {
    if (folder().empty()) return nullptr;
    std::unique_ptr<FILE, FileCloser> file(std::fopen((folder() + "/signing.crt").c_str(), "r"));
    return file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr;
}

std::string nameEntry(const X509_NAME* name, int nid) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), nid, text, sizeof text);
    return text;
}

int32_t copyName(char* buffer, int32_t length, const std::string& text) {
    if (!buffer || length <= 0) return 1;
    std::memset(buffer, 0, static_cast<size_t>(length));
    std::memcpy(buffer, text.data(), std::min(text.size(), static_cast<size_t>(length)));
    return 0;
}

int32_t nameCall(int which, char* buffer, int32_t length) {
    if (const uint32_t f = fault("FailNames")) return static_cast<int32_t>(f);
    X509* certificate = loadCertificate();
    if (!certificate) return kTokenMissing;
    std::string text;
    if (which == 0) text = nameEntry(X509_get_subject_name(certificate), NID_organizationName);
    if (which == 1) text = nameEntry(X509_get_issuer_name(certificate), NID_commonName);
    if (which == 2) text = nameEntry(X509_get_subject_name(certificate), NID_commonName);
    X509_free(certificate);
    return copyName(buffer, length, text);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t is_RegisterYRC() { return 0; }

__attribute__((visibility("default"))) int32_t is_Init(int32_t, int32_t) {
    if (const uint32_t f = fault("FailInit")) return static_cast<int32_t>(f);
    EVP_PKEY* key = loadKey();
    X509* certificate = loadCertificate();
    const bool present = key && certificate;
    EVP_PKEY_free(key);
    X509_free(certificate);
    return present ? 0 : kTokenMissing;
}

__attribute__((visibility("default"))) int32_t is_GoReady() {
    if (const uint32_t f = fault("FailGoReady")) return static_cast<int32_t>(f);
    X509* certificate = loadCertificate();
    if (!certificate) return kTokenMissing;
    std::time_t now = std::time(nullptr);
    int32_t result = 0;
    if (X509_cmp_time(X509_get0_notAfter(certificate), &now) < 0) {
        result = kExpired;
    } else if (X509_cmp_time(X509_get0_notBefore(certificate), &now) > 0) {
        result = kNotYetValid;
    } else {
        std::time_t soon = now + kNearExpiryDays * 86400;
        const bool near = X509_cmp_time(X509_get0_notAfter(certificate), &soon) < 0;
        const bool test = nameEntry(X509_get_subject_name(certificate), NID_commonName).find("TEST") != std::string::npos;
        result = near && test ? kTestNearExpiry : test ? kTestCertificate : near ? kNearExpiry : 0;
    }
    X509_free(certificate);
    return result;
}

__attribute__((visibility("default"))) int32_t is_GetActiveCertificate(uint8_t* buffer, uint32_t* length,
                                                                          uint8_t* info) {
    if (const uint32_t f = fault("FailCertificate")) return static_cast<int32_t>(f);
    X509* certificate = loadCertificate();
    if (!certificate || !length) return kTokenMissing;
    const int size = i2d_X509(certificate, nullptr);
    int32_t result = 0;
    if (size <= 0 || static_cast<uint32_t>(size) > *length) {
        result = 1;
    } else {
        uint8_t* out = buffer;
        i2d_X509(certificate, &out);
        *length = static_cast<uint32_t>(size);
        if (info) *info = 1;
    }
    X509_free(certificate);
    return result;
}

__attribute__((visibility("default"))) int32_t is_SignBuffer(const uint8_t* data, uint32_t length, uint8_t* signature,
                                                                uint32_t* signatureLength) {
    if (const uint32_t f = fault("FailSign")) return static_cast<int32_t>(f);
    EVP_PKEY* key = loadKey();
    if (!key || !signatureLength) {
        EVP_PKEY_free(key);
        return kTokenMissing;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t size = *signatureLength;
    const bool signed_ = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                         EVP_DigestSign(context, signature, &size, data, length) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    if (!signed_) return 1;
    *signatureLength = static_cast<uint32_t>(size);
    return 0;
}

__attribute__((visibility("default"))) int32_t is_GetSecurityOriginator(char* buffer, int32_t length) {
    return nameCall(0, buffer, length);
}
__attribute__((visibility("default"))) int32_t is_GetSecurityAuthenticator(char* buffer, int32_t length) {
    return nameCall(1, buffer, length);
}
__attribute__((visibility("default"))) int32_t is_GetSecurityActiveKeyName(char* buffer, int32_t length) {
    return nameCall(2, buffer, length);
}
__attribute__((visibility("default"))) int32_t is_GoIdle() { return 0; }
__attribute__((visibility("default"))) int32_t is_DumpTrace(const char*) { return 0; }

// Bound by storage, never called.
#define ZQ_UNUSED_SECURITY_FUNCTION(name) \
    __attribute__((visibility("default"))) int32_t name() { return 0; }
ZQ_UNUSED_SECURITY_FUNCTION(is_GetEnabled)
ZQ_UNUSED_SECURITY_FUNCTION(is_SetAdminAccess)
ZQ_UNUSED_SECURITY_FUNCTION(is_CreateKeyPair)
ZQ_UNUSED_SECURITY_FUNCTION(is_SetActiveKeyPair)
ZQ_UNUSED_SECURITY_FUNCTION(is_CreateCertReq)
ZQ_UNUSED_SECURITY_FUNCTION(is_CreateCertReqEx)
ZQ_UNUSED_SECURITY_FUNCTION(is_GetPublicKey)
ZQ_UNUSED_SECURITY_FUNCTION(is_SetCertificate)
ZQ_UNUSED_SECURITY_FUNCTION(is_SetCertificateFromFile)
ZQ_UNUSED_SECURITY_FUNCTION(is_GetActiveKeyIndex)
ZQ_UNUSED_SECURITY_FUNCTION(is_GetCertificateInfo)
ZQ_UNUSED_SECURITY_FUNCTION(is_GetCertificate)
ZQ_UNUSED_SECURITY_FUNCTION(is_GetCertificateToFile)
ZQ_UNUSED_SECURITY_FUNCTION(is_DeleteCertificate)
ZQ_UNUSED_SECURITY_FUNCTION(is_CheckPassword)
ZQ_UNUSED_SECURITY_FUNCTION(is_SetPassword)
ZQ_UNUSED_SECURITY_FUNCTION(is_DeleteKey)
ZQ_UNUSED_SECURITY_FUNCTION(is_GetKeyInfo)
ZQ_UNUSED_SECURITY_FUNCTION(is_SetAdminSettings)
ZQ_UNUSED_SECURITY_FUNCTION(is_GetAdminSettings)
ZQ_UNUSED_SECURITY_FUNCTION(is_IsYRCRunning)
ZQ_UNUSED_SECURITY_FUNCTION(is_TokenReset)
ZQ_UNUSED_SECURITY_FUNCTION(is_SetEvent)
ZQ_UNUSED_SECURITY_FUNCTION(is_LoadActiveKey)
ZQ_UNUSED_SECURITY_FUNCTION(is_GetKeyAuditInfo)
ZQ_UNUSED_SECURITY_FUNCTION(is_CheckCertUIDForTrack)
ZQ_UNUSED_SECURITY_FUNCTION(is_GetCertificateAttr)
ZQ_UNUSED_SECURITY_FUNCTION(is_CertDERtoHTML)
ZQ_UNUSED_SECURITY_FUNCTION(is_VerifyBuffer)
#undef ZQ_UNUSED_SECURITY_FUNCTION

}  // extern "C"
