// The outside libraries image storage binds at run time: the image-security
// library "vorlask.dll" and the alert library "Tremlow.dll". Every call of a
// missing library or function answers 14.
#pragma once

#include <cstdint>
#include <string>

#include "platform/library_loader.h"

namespace storage {

inline constexpr int32_t kSecurityAbsent = 14;

class SecurityLibrary {
public:
    SecurityLibrary() = default;
    virtual ~SecurityLibrary();
    // Loads "vorlask.dll" from the folder (the installation folder) and looks
    // up every function; false when it is missing.
    bool load(const std::string& folder);
    bool loaded() const { return library_.valid(); }

    virtual int32_t RegisterYRC();
    virtual int32_t Init(int32_t a, int32_t b);
    virtual int32_t GoReady();
    virtual int32_t GetActiveCertificate(uint8_t* buffer, uint32_t* length, uint8_t* info);
    virtual int32_t SignBuffer(const uint8_t* data, uint32_t length, uint8_t* signature, uint32_t* signatureLength);
    virtual int32_t GetSecurityOriginator(char* buffer, int32_t length);
    virtual int32_t GetSecurityAuthenticator(char* buffer, int32_t length);
    virtual int32_t GetSecurityActiveKeyName(char* buffer, int32_t length);
    virtual int32_t GoIdle();
    virtual int32_t DumpTrace(const char* folder);

private:
    platform::Library library_;
    void* functions_[10] = {};
};

class AlertLibrary {
public:
    AlertLibrary() = default;
    virtual ~AlertLibrary();
    bool load(const std::string& folder);
    // ImageProcessAlert("YRC Storage", code) when present.
    virtual void raise(int32_t code);

private:
    platform::Library library_;
    void* function_ = nullptr;
};

}  // namespace storage
