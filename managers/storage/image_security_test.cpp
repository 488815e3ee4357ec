// The network form: the private TIFF tags, and image signing through the
// "vorlask.dll" stand-in with its alerts through the "Tremlow.dll" one.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <map>

#include "managers/storage/downstream_imager.h"
#include "managers/storage/testing/storage_fixture.h"
#include "platform/event_log.h"
#include "platform/settings_store.h"

namespace storage {
namespace {

using namespace storage::testing;

constexpr const char* kVorlaskKey = "SOFTWARE\\MIREVALE\\Vorlask";

// Reads one TIFF directory into a map from tag to value field. ifd counts from base, the start of
// the part: with ifd 48 the entry count is at base + 48, the first 12-byte entry at base + 50 and
// the second at base + 62. Values that do not fit in four bytes come back as their offset.
std::map<uint16_t, uint32_t> tagsAt(const std::vector<uint8_t>& bytes, size_t base, uint32_t ifd) {
    std::map<uint16_t, uint32_t> tags;
    const uint16_t count = at<uint16_t>(bytes, base + ifd);
    for (uint16_t i = 0; i < count; ++i) {
        const size_t e = base + ifd + 2 + 12 * i;
        const uint16_t type = at<uint16_t>(bytes, e + 2);
        uint32_t value = at<uint32_t>(bytes, e + 8);
        // A single BYTE (type 1) fills only the first byte of the four-byte field, so the other
        // three are masked off.
        if (type == 1 && at<uint32_t>(bytes, e + 4) == 1) value &= 0xFF;
        tags[at<uint16_t>(bytes, e)] = value;
    }
    return tags;
}

// Gives each test a key folder, a known image and a sink that collects event log entries. A test
// normally writes a certificate, calls ready() and store(), and resets bridge_ before it reads the
// output files.
class ImageSecurityTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        // The earlier sink is kept so that TearDown can put it back. The lock lets entries arrive
        // on another thread than the test's.
        previousSink_ = platform::setEventLogSink([this](const platform::EventLogEntry& entry) {
            std::lock_guard<std::mutex> guard(alertsLock_);
            alerts_.push_back(entry);
        });
        keys_ = root_ + "/keys";
        std::filesystem::create_directories(keys_);
        platform::settings::setString(kVorlaskKey, "KeyFolder", keys_);
        // The odd size forces a pad byte before the signature, which the signing test looks for.
        image_.assign(1001, 0);
        // The pattern wraps at 256, so byte 37 is 259 - 256 = 3; shifted or cut data shows up in a
        // comparison.
        for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<uint8_t>(i * 7);
        rendition_ = makeRendition(40, 25, 4, 200, image_);
        settings_.front1Kind = 2;
        settings_.resolution = 200;
    }
    void TearDown() override {
        // The imager goes first, while the sink that captures this fixture is still in place for
        // anything it logs on the way out.
        bridge_.reset();
        platform::setEventLogSink(previousSink_);
        StorageFixture::TearDown();
    }

    // Writes a fresh P-256 key and a self-signed certificate over the ones in the key folder. The
    // days count from now and may be negative: -30 and -1 make a certificate that ran out
    // yesterday.
    void makeCertificate(const char* commonName, long notBeforeDays, long notAfterDays) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeDays * 86400);
        X509_gmtime_adj(X509_getm_notAfter(cert), notAfterDays * 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Mirevale Bank"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
        // The issuer is a copy of the subject, so this must follow the name entries, and it must
        // precede signing, which covers it.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        FILE* k = std::fopen((keys_ + "/signing.key").c_str(), "w");
        PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(k);
        ::chmod((keys_ + "/signing.key").c_str(), 0600);
        FILE* c = std::fopen((keys_ + "/signing.crt").c_str(), "w");
        PEM_write_X509(c, cert);
        std::fclose(c);
        // The certificate holds its own reference to the key, so both are freed here; name belongs
        // to the certificate and is not freed.
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    // Starts a new imager and returns the results of readyToProcess and enable. enable runs even
    // when readyToProcess failed, so a test can see what it answers then.
    std::pair<int, int> ready(bool security, int32_t privateTags = 1) {
        bridge_ = std::make_unique<DownstreamImager>(StorageConfig{.form = Form::Network,
                                                                   .runtimeBase = root_,
                                                                   .libraryFolder = ZQ_IMAGE_SECURITY_FOLDER,
                                                                   .writePrivateTiffTags = privateTags});
        bridge_->init(true);
        bridge_->setOutputType(2);
        bridge_->setStoragePath("D:\\IMAGES");
        uint8_t annotation[kAnnotationBytes] = {};
        const int r = bridge_->readyToProcess("SIGNED", annotation, "SEC", "", security);
        const int e = bridge_->enable(settings_);
        return {r, e};
    }

    // Stores a document with a front image only. The document points into rendition_, which must
    // stay unchanged during the call.
    int store(uint32_t din = 1) {
        StorageDocument d;
        d.din = din;
        d.documentType = 12;
        d.images[kDocFront1] = rendition_.data();
        d.sizes[kDocFront1] = static_cast<uint32_t>(rendition_.size());
        return bridge_->storeImages(d);
    }

    // Takes the code from the last word of an entry's last string, so one ending in " 4098" gives
    // 4098. Without a space, rfind gives npos, and npos + 1 wraps to 0, which takes the whole
    // string.
    std::vector<int32_t> alertCodes() {
        std::lock_guard<std::mutex> guard(alertsLock_);
        std::vector<int32_t> codes;
        for (const auto& entry : alerts_)
            if (entry.source == "YRC Storage" && !entry.strings.empty())
                codes.push_back(std::stoi(entry.strings.back().substr(entry.strings.back().rfind(' ') + 1)));
        return codes;
    }

    std::unique_ptr<DownstreamImager> bridge_;
    StorageSettings settings_;
    std::string keys_;
    std::vector<uint8_t> image_, rendition_;
    std::mutex alertsLock_;
    std::vector<platform::EventLogEntry> alerts_;
    platform::EventLogSink previousSink_;
};

TEST_F(ImageSecurityTest, PrivateTagsFollowTheManagerSetting) {
    for (int32_t setting : {0, 1}) {
        ASSERT_EQ(ready(false, setting), std::make_pair(0, 0));
        ASSERT_EQ(store(), 0);
        bridge_.reset();
        const auto fim = bytes("D:\\IMAGES\\SEC\\SIGNED.FIM");
        const auto index = bytes("D:\\IMAGES\\SEC\\SIGNED.IDX");
        // Index records are 512 bytes; the last one belongs to the document just stored, also on
        // the second pass.
        const size_t record = index.size() - 512;
        const uint32_t part = at<uint32_t>(index, record + 5);
        // An unsigned part is a 512-byte header and the image, 1513 bytes.
        EXPECT_EQ(at<uint32_t>(index, record + 9), 512u + 1001) << setting;
        const auto tags = tagsAt(fim, part, 48);
        // A tag occurs at most once in the map, so its count equals the setting, 0 or 1.
        EXPECT_EQ(tags.count(33885), static_cast<size_t>(setting)) << setting;
        EXPECT_EQ(tags.count(50701), static_cast<size_t>(setting)) << setting;
        if (setting == 1) {
            // The value of 33885 is the offset of a nested directory, counted from the part like
            // the main one at 48.
            const auto priv = tagsAt(fim, part, tags.at(33885));
            EXPECT_EQ(priv.size(), 1u);
            EXPECT_EQ(priv.at(1039), 0u);
            // The document type travels in the snippet header; without a snippet it is 0.
            EXPECT_EQ(tagsAt(fim, part, tags.at(50701)).at(1280), 0u);
        }
    }
}

TEST_F(ImageSecurityTest, SignedImagesCarryASignatureTheCertificateVerifies) {
    makeCertificate("Scanner key 7", -1, 365);
    ASSERT_EQ(ready(true), std::make_pair(0, 0));
    ASSERT_EQ(store(), 0);
    bridge_.reset();
    const auto fim = bytes("D:\\IMAGES\\SEC\\SIGNED.FIM");
    const auto index = bytes("D:\\IMAGES\\SEC\\SIGNED.IDX");
    const uint32_t part = at<uint32_t>(index, 512 + 5);
    const uint32_t length = at<uint32_t>(index, 512 + 9);
    // A signed part has a 1024-byte header instead of 512; the image is read from there below.
    EXPECT_EQ(at<uint16_t>(index, 512 + 458), 1024);
    const auto tags = tagsAt(fim, part, 48);
    const auto priv = tagsAt(fim, part, tags.at(33885));
    EXPECT_EQ(priv.at(1039), 1u);
    EXPECT_EQ(priv.at(1047), 1001u);
    // The image, one pad byte, the signature and the certificate.
    EXPECT_EQ(std::vector<uint8_t>(fim.begin() + part + 1024, fim.begin() + part + 1024 + 1001), image_);
    EXPECT_EQ(fim[part + 1024 + 1001], 0);
    const uint32_t signatureAt = priv.at(1045);
    const uint32_t certificateAt = priv.at(1049);
    // 1001 image bytes and one pad byte put the signature at 2026.
    EXPECT_EQ(signatureAt, 1024u + 1002);
    const uint32_t signatureLength = certificateAt - signatureAt;  // with its pad, if any
    const uint32_t certificateLength = length - certificateAt;
    // d2i_X509 moves this pointer forward as it parses, so it gets one of its own.
    const uint8_t* der = fim.data() + part + certificateAt;
    X509* certificate = d2i_X509(nullptr, &der, certificateLength);
    ASSERT_NE(certificate, nullptr);
    EVP_PKEY* key = X509_get_pubkey(certificate);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key), 1);
    // A DER signature ends where its own length says; a pad byte may follow.
    const uint8_t* signature = fim.data() + part + signatureAt;
    // Tag byte, length byte, then the content. One length byte is enough because the content of a
    // P-256 signature is at most 70 bytes, below the 128 where the long form starts.
    const size_t derLength = 2 + signature[1];
    ASSERT_LE(derLength, signatureLength);
    // Only the 1001 image bytes are signed, without their pad. The signature's exact length
    // matters too, as a trailing pad byte would make it invalid.
    EXPECT_EQ(EVP_DigestVerify(context, signature, derLength, image_.data(), image_.size()), 1);
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(certificate);
    // The names come from the certificate.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fim[part + priv.at(1040)]), 17), "Mirevale Bank    ");
    // Both names have 13 characters, so comparing 17 also shows the blanks that follow them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fim[part + priv.at(1042)]), 17), "Scanner key 7    ");
}

TEST_F(ImageSecurityTest, CertificateStatesAtGoReady) {
    struct Case {
        const char* commonName;
        long notBefore, notAfter;
        int enable;
        bool signs;
        std::vector<int32_t> alerts;
    };
    // A common name starting with TEST raises 4098, an end 10 days away 4097, and both together
    // the single code 4099; these still sign. An expired certificate (26) or one not yet valid
    // (27) makes enable answer 100 and leaves signing off.
    const Case cases[] = {
        {"TEST key", -1, 365, 0, true, {4098}},
        {"Scanner", -1, 10, 0, true, {4097}},
        {"TEST soon", -1, 10, 0, true, {4099}},
        {"Scanner", -30, -1, 100, false, {26}},
        {"Scanner", 5, 365, 100, false, {27}},
    };
    for (const Case& c : cases) {
        {
            // The inner block releases the lock before ready(), whose alerts take it again in the
            // sink.
            std::lock_guard<std::mutex> guard(alertsLock_);
            alerts_.clear();
        }
        makeCertificate(c.commonName, c.notBefore, c.notAfter);
        EXPECT_EQ(ready(true).second, c.enable) << c.commonName;
        EXPECT_EQ(bridge_->imageStorage().imageSecurityOn(), c.signs) << c.commonName;
        EXPECT_EQ(alertCodes(), c.alerts) << c.commonName;
        bridge_.reset();
    }
}

TEST_F(ImageSecurityTest, SecurityResultsBecomeStorageStatusesWithAlerts) {
    makeCertificate("Scanner", -1, 365);
    // Results 1, 5 and 9 become 99 plus the result, as 5 gives 104; 10 and 14 fall back to 100.
    // The alert carries the library's result, not the storage status.
    const std::pair<int32_t, int> cases[] = {{1, 100}, {5, 104}, {9, 108}, {10, 100}, {14, 100}};
    for (const auto& [result, status] : cases) {
        {
            std::lock_guard<std::mutex> guard(alertsLock_);
            alerts_.clear();
        }
        platform::settings::setDword(kVorlaskKey, "FailInit", static_cast<uint32_t>(result));
        // After a failed readyToProcess, enable answers kStatHalted.
        EXPECT_EQ(ready(true), std::make_pair(status, int(kStatHalted))) << result;
        EXPECT_EQ(alertCodes(), std::vector<int32_t>{result}) << result;
    }
    // Cleared so that the next checks get past Init.
    platform::settings::setDword(kVorlaskKey, "FailInit", 0);
    // Without key and certificate the token is missing.
    std::filesystem::remove(keys_ + "/signing.key");
    EXPECT_EQ(ready(true).first, 104);
    // A signing failure stops the document with its status.
    makeCertificate("Scanner", -1, 365);
    ASSERT_EQ(ready(true), std::make_pair(0, 0));
    // Set only after ready() succeeded, so the failure falls on signing alone; result 3 becomes
    // 102.
    platform::settings::setDword(kVorlaskKey, "FailSign", 3);
    EXPECT_EQ(store(), 102);
}

// A security library whose lengths lie.
class LyingSecurity : public SecurityLibrary {
public:
    // Init and GoReady succeed so that the imager gets as far as the lengths. Functions not
    // overridden here keep the base class's behaviour.
    int32_t Init(int32_t, int32_t) override { return 0; }
    int32_t GoReady() override { return 0; }
    // Only the length is written, never the buffer, so a claim past its end does no damage in the
    // test itself.
    int32_t GetActiveCertificate(uint8_t*, uint32_t* length, uint8_t*) override {
        *length = certificateLength;
        return 0;
    }
    int32_t SignBuffer(const uint8_t*, uint32_t, uint8_t*, uint32_t* length) override {
        *length = signatureLength;
        return 0;
    }
    // The defaults are lengths the imager accepts; each case spoils at most one of them.
    uint32_t certificateLength = 100;
    uint32_t signatureLength = 64;
};

TEST_F(ImageSecurityTest, LengthsOfZeroOrPastTheirBuffersAreSecurityFailures) {
    struct Case {
        uint32_t certificate, signature;
        int enable, store;
    };
    // 16385 and 4097 are one past 16384 and 4096. A bad certificate length already fails enable
    // with 100, and store then answers -1; a bad signature length shows only when a document is
    // signed, so store answers 100.
    const Case cases[] = {{100, 64, 0, 0}, {0, 64, 100, -1}, {16385, 64, 100, -1}, {100, 0, 0, 100}, {100, 4097, 0, 100}};
    for (const Case& c : cases) {
        // The imager keeps a pointer to this local, so bridge_ is reset at the end of each pass,
        // before it goes out of scope.
        LyingSecurity lying;
        lying.certificateLength = c.certificate;
        lying.signatureLength = c.signature;
        bridge_ = std::make_unique<DownstreamImager>(StorageConfig{.form = Form::Network, .runtimeBase = root_});
        bridge_->imageStorage().setSecurityLibrary(&lying);
        bridge_->init(true);
        bridge_->setOutputType(2);
        bridge_->setStoragePath("D:\\IMAGES");
        uint8_t annotation[kAnnotationBytes] = {};
        ASSERT_EQ(bridge_->readyToProcess("LIES", annotation, "SEC", "", true), 0);
        EXPECT_EQ(bridge_->enable(settings_), c.enable) << c.certificate << " " << c.signature;
        EXPECT_EQ(store(), c.store) << c.certificate << " " << c.signature;
        bridge_.reset();
    }
}

}  // namespace
}  // namespace storage
