// The invitation's pieces: the reply's quoted pieces, the request path and
// the waits between invitations; and which serial numbers make an enhanced
// scanner.
#include <gtest/gtest.h>

#include "managers/network/handshake.h"
#include "managers/network/scanner_controller.h"

namespace kvomgr {
namespace {

TEST(Handshake, TheReplysQuotedPiecesGiveSerialNumberAndProductLine) {
    const struct {
        const char* body;
        const char* serial;
        uint32_t productLine;
        const char* model;
    } cases[] = {
        {R"(x"a"b"514615039"c"d"e"true"f"g"h"NDX"i"j"k"23"/>)", "514615039", 23, "NDX"},
        {R"(x"a"b"514615039"c"d"e"true"f"g"h"NDX"i"j"k"22")", "514615039", 22, "NDX"},
        {"no quotes at all", "999999999", 21, "Quindle Ostrel"},
        {R"(a""b"c"SN)", "SN", 21, "Quindle Ostrel"},  // empty pieces are skipped
        {"", "999999999", 21, "Quindle Ostrel"},
    };
    for (const auto& c : cases) {
        const HandshakeReply reply = parseHandshakeReply(c.body);
        EXPECT_EQ(reply.serialNumber, c.serial) << c.body;
        EXPECT_EQ(reply.productLine, c.productLine) << c.body;
        EXPECT_EQ(reply.model, c.model) << c.body;
    }
}

TEST(Handshake, ThePathNamesTheManagerAndItsPortsInOrder) {
    const std::string both = handshakePath("10.1.2.3", {50001, true, true});
    EXPECT_EQ(both.rfind("webdeviceservice.asp/rqcommcfgmsg?mgrip=10.1.2.3&rqeventport=50001&rqfileioport=50005"
                         "&rqfimgport=50008&rqrimgport=50009&d=",
                         0),
              0u)
        << both;
    for (const char* key : {"&dow=", "&h=", "&mi=", "&mo=", "&s=", "&yr=", "&ms="})
        EXPECT_NE(both.find(key), std::string::npos) << key;
    const std::string plain = handshakePath("10.1.2.3", {40000, false, false});
    EXPECT_EQ(plain.find("rqfimgport"), std::string::npos);
    EXPECT_NE(plain.find("&rqfileioport=40004&d="), std::string::npos);
}

TEST(Handshake, FailedInvitationsWaitHalfASecondMoreEachTimeUpToFive) {
    EXPECT_EQ(invitationWaitMs(1), 500u);
    EXPECT_EQ(invitationWaitMs(2), 1000u);
    EXPECT_EQ(invitationWaitMs(3), 1500u);
    EXPECT_EQ(invitationWaitMs(9), 4500u);
    EXPECT_EQ(invitationWaitMs(10), 5000u);
    EXPECT_EQ(invitationWaitMs(50), 5000u);
}

TEST(Handshake, AnHttpGetToNobodyFailsWithItsSystemError) {
    const HttpResult r = httpGet("127.0.0.1:1", "x");
    EXPECT_EQ(r.status, kHttpUnavailable);
    EXPECT_NE(r.error, 0u);
}

TEST(ScannerController, SerialNumbersDecideTheEnhancedScanner) {
    EXPECT_FALSE(isEnhancedSerial("513999999"));
    EXPECT_FALSE(isEnhancedSerial("514612555"));
    EXPECT_FALSE(isEnhancedSerial("514615038"));
    EXPECT_TRUE(isEnhancedSerial("514615039"));
    EXPECT_TRUE(isEnhancedSerial("514000000"));
    EXPECT_FALSE(isEnhancedSerial(""));
}

}  // namespace
}  // namespace kvomgr
