// The XML index: its text helpers, and indexes written through the bridge,
// checked by xmllint against their inline document type, by xsltproc with the
// style sheet, and read back with RapidXml beside the binary index.
#include <rapidxml/rapidxml.hpp>
#include <signal.h>
#include <sys/wait.h>

#include <clocale>
#include <memory>

#include "managers/storage/downstream_imager.h"
#include "managers/storage/testing/storage_fixture.h"
#include "managers/storage/xml_text.h"

namespace storage {
namespace {

using namespace storage::testing;

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(XmlText, EscapingAndItsFailures) {
    struct Case {
        std::vector<uint8_t> in;
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {{'A', '&', 'B', 0xE9}, true, "A&amp;B&#xe9;"},
        {bytesOf("<\"'>"), true, "&lt;&quot;&apos;&gt;"},
        {{'a', '\t', '\n', '\r', 'b'}, true, "a\t\n\rb"},
        {{'a', 0, 0x07}, true, "a"},  // stops at the NUL
        {{'a', 0x07}, false, ""},
        {{0x1F}, false, ""},
        {{0x0B}, false, ""},
    };
    for (const Case& c : cases) {
        std::string out = "keep:";
        EXPECT_EQ(escapeXmlText(c.in.data(), c.in.size(), out), c.ok) << c.out;
        EXPECT_EQ(out, "keep:" + c.out);
    }
}

TEST(XmlText, Base64AndCdata) {
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"ABCD", "QUJDRA=="}, {std::string("\xff\xfe\x00", 3), "//4A"}})
        EXPECT_EQ(encodeBase64(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out) << in;
    const std::pair<std::string, bool> cdata[] = {
        {"<a>plain</a>", true},      {"caf\xc3\xa9", true},  {"x]]>y", false}, {"caf\xe9", false},
        {"\xc0\x80", false},          {"bell\x07", false},    {"\xe2\x82", false}, {std::string("ok\0]]>", 6), true},
    };
    for (const auto& [text, safe] : cdata)
        EXPECT_EQ(cdataSafe(reinterpret_cast<const uint8_t*>(text.data()), text.size()), safe) << text;
}

TEST(XmlText, SkewInDegreesWithAPointInAnyLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    struct Case {
        std::array<uint16_t, 8> corners;
        std::string skew;
    };
    const Case cases[] = {
        {{10, 10, 10, 10, 0, 0, 0, 0}, "0.000"},
        {{0, 0, 100, 0, 0, 0, 0, 0}, "0.000"},
        {{0, 0, 100, 100, 0, 0, 0, 0}, "-45.000"},
        {{0, 10, 100, 0, 0, 0, 0, 0}, "5.711"},
        {{5, 0, 5, 20, 0, 0, 0, 0}, "-90.000"},
        {{5, 20, 5, 0, 0, 0, 0, 0}, "90.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatSkew(c.corners.data()), c.skew);
    if (previous) std::setlocale(LC_NUMERIC, "C");
}

TEST(XmlText, ItemNumberReadBack) {
    const std::string filler(600, ' ');
    const std::pair<std::string, uint32_t> cases[] = {
        {"\t<itemnum num=\"40\"/>\n\t<itemnum num=\"41\"/>\n\t\t</item>\n\t</items>\n</idx>", 42},
        {"\t<itemnum num=\"41\"/>" + filler, 1},  // outside the last 512 bytes
        {"no numbers here", 1},
        {"<itemnum num=\"4x1\"/>", 1},
        {"<itemnum num=41/>", 1},
        {"<itemnum num=\"\"/>", 1},
        {"<itemnum num=\"7", 1},
    };
    for (const auto& [text, next] : cases) EXPECT_EQ(readNextItemNumber(text), next) << text;
}

TEST(XmlText, IndexesFoundOnDisk) {
    const std::string head = "<?xml version=\"1.0\"?>\n<idx>\n\t<head/>\n\t<items timestamp=\"t\">\n\t\t<configuration>\n"
                             "\t\t</configuration>\n";
    const std::string item = "\t\t<item din=\"1\" clock=\"2\">\n\t<itemnum num=\"41\"/>\n\t\t</item>\n";
    const std::string whole = head + item + std::string(kXmlClosing);
    using O = XmlIndexCheck::Outcome;
    struct Case {
        std::string text;
        O outcome;
        size_t keep;
        uint32_t next;
    };
    const Case cases[] = {
        {whole, O::Continue, whole.size() - kXmlClosing.size(), 42},
        {head + item + "\t\t<item din=\"2\" clo", O::Repaired, (head + item).size(), 42},
        {head + "\t\t<ite", O::Repaired, head.size(), 1},
        {head + item + "\t</items>\n</id", O::Repaired, (head + item).size(), 42},
        {"garbage, not an index", O::Unusable, 0, 1},
        // Whole at its end, broken before it.
        {"<idx>\n\t<items>\n\t\t<item>\n\t\t</configuration>\n" + std::string(kXmlClosing), O::Unusable, 0, 1},
        {"<other>\n\t\t</configuration>\n\t</items>\n</idx>", O::Unusable, 0, 1},
    };
    for (const Case& c : cases) {
        const XmlIndexCheck check = examineXmlIndex(c.text, true);
        EXPECT_EQ(check.outcome, c.outcome) << c.text;
        if (c.outcome == O::Unusable) {
            EXPECT_FALSE(check.problem.empty());
            continue;
        }
        EXPECT_EQ(check.keep, c.keep) << c.text;
        EXPECT_EQ(check.nextItem, c.next) << c.text;
    }
}

constexpr uint16_t kIndexDpi = 200;
constexpr const char* kIndexXml = "D:\\IMAGES\\GRP01\\BATCH7.XML";

class XmlIndexTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        front_ = makeRendition(64, 32, 4, kIndexDpi, makeG4(root_ + "/g4.tif", 64, 32));
        rear_ = makeRendition(48, 24, 6, kIndexDpi, makeJpeg(48, 24), true);
        snippet_ = makeRendition(30, 20, 6, kIndexDpi, makeJpeg(30, 20), true);
        settings_.front1Kind = 2;
        settings_.rear1Kind = 3;
        settings_.front1Threshold = 7;
        settings_.rear1Threshold = 60;
        settings_.resolution = kIndexDpi;
        settings_.indexFormat = 2;
        std::memset(annotation_, 0, sizeof annotation_);
        std::memcpy(annotation_, "run annotation", 14);
    }
    void TearDown() override {
        bridge_.reset();
        StorageFixture::TearDown();
    }
    std::pair<int, int> ready(uint8_t output = 2) {
        if (!bridge_) bridge_ = std::make_unique<DownstreamImager>(StorageConfig{.form = Form::Usb, .runtimeBase = root_});
        if (bridge_->enabled()) bridge_->stopProcessing();
        bridge_->disable();
        EXPECT_TRUE(bridge_->init(true));
        bridge_->setOutputType(output);
        bridge_->setCarDocTypeOverride(0);
        bridge_->setStoragePath("D:\\IMAGES");
        const int r = bridge_->readyToProcess("Batch7", annotation_, "grp 01", "");
        return {r, bridge_->enable(settings_)};
    }
    StorageDocument document(uint32_t din) {
        StorageDocument d;
        d.documentId = static_cast<int16_t>(din);
        d.din = din;
        d.images[kDocFront1] = front_.data();
        d.sizes[kDocFront1] = static_cast<uint32_t>(front_.size());
        d.images[kDocRear1] = rear_.data();
        d.sizes[kDocRear1] = static_cast<uint32_t>(rear_.size());
        d.userDataForm = 0x04;
        return d;
    }
    std::string text(const std::string& path) {
        const auto content = bytes(path);
        return std::string(content.begin(), content.end());
    }
    static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
    int validate(const std::string& path = kIndexXml) { return run("xmllint --noout --valid '" + linux(path) + "'"); }

    // The items of an index, parsed.
    struct Parsed {
        std::vector<char> buffer;
        rapidxml::xml_document<> document;
        std::vector<rapidxml::xml_node<>*> items;
        std::string attribute(rapidxml::xml_node<>* node, const char* name) {
            const auto* a = node ? node->first_attribute(name) : nullptr;
            return a ? std::string(a->value(), a->value_size()) : std::string("<none>");
        }
        rapidxml::xml_node<>* image(rapidxml::xml_node<>* item, const std::string& side) {
            for (auto* i = item->first_node("image"); i; i = i->next_sibling("image"))
                if (attribute(i, "side") == side) return i;
            return nullptr;
        }
    };
    std::unique_ptr<Parsed> parse(const std::string& path = kIndexXml) {
        auto p = std::make_unique<Parsed>();
        const std::string t = text(path);
        p->buffer.assign(t.begin(), t.end());
        p->buffer.push_back('\0');
        p->document.parse<0>(p->buffer.data());
        auto* idx = p->document.first_node("idx");
        for (auto* items = idx ? idx->first_node("items") : nullptr; items; items = items->next_sibling("items"))
            for (auto* item = items->first_node("item"); item; item = item->next_sibling("item")) p->items.push_back(item);
        return p;
    }

    std::unique_ptr<DownstreamImager> bridge_;
    StorageSettings settings_;
    uint8_t annotation_[kAnnotationBytes];
    std::vector<uint8_t> front_, rear_, snippet_;
};

TEST_F(XmlIndexTest, EveryDocumentLeavesAValidIndexBesideItsPageAndStyleSheet) {
    ASSERT_EQ(ready(), std::make_pair(0, 0));
    EXPECT_EQ(validate(), 0);
    for (uint32_t din = 1; din <= 3; ++din) {
        ASSERT_EQ(bridge_->storeImages(document(100 + din)), 0);
        EXPECT_EQ(validate(), 0) << "after document " << din;
        const std::string t = text(kIndexXml);
        EXPECT_EQ(t.substr(t.size() - 16), "\t</items>\n</idx>");
    }
    ASSERT_EQ(bridge_->imageEOF(annotation_, false, nullptr), 1);
    EXPECT_EQ(validate(), 0);

    const std::string page = text("D:\\IMAGES\\GRP01\\BATCH7.html");
    EXPECT_NE(page.find("\"BATCH7.XML\""), std::string::npos);
    EXPECT_EQ(page.find("%s"), std::string::npos);
    ASSERT_TRUE(exists("D:\\IMAGES\\GRP01\\idx.xsl"));
    const std::string html = root_ + "/out.html";
    ASSERT_EQ(run("xsltproc -o '" + html + "' '" + linux("D:\\IMAGES\\GRP01\\idx.xsl") + "' '" + linux(kIndexXml) + "'"), 0);
    const auto out = readFile(html);
    const std::string rendered(out.begin(), out.end());
    size_t rows = 0;
    for (size_t at = rendered.find("<tr class=\"item\""); at != std::string::npos;
         at = rendered.find("<tr class=\"item\"", at + 1))
        ++rows;
    EXPECT_EQ(rows, 3u);

    // Items against the binary index.
    auto parsed = parse();
    ASSERT_EQ(parsed->items.size(), 3u);
    const auto idx = bytes("D:\\IMAGES\\GRP01\\BATCH7.IDX");
    ASSERT_EQ(idx.size(), 512u * 4);
    for (size_t i = 0; i < 3; ++i) {
        IdxRecord record;
        std::memcpy(&record, &idx[512 * (i + 1)], sizeof record);
        auto* item = parsed->items[i];
        EXPECT_EQ(parsed->attribute(item, "din"), std::to_string(101 + i));
        EXPECT_EQ(parsed->attribute(item->first_node("itemnum"), "num"), std::to_string(i + 1));
        EXPECT_EQ(parsed->attribute(item, "skew"), "<none>");
        EXPECT_EQ(item->first_node("userdata"), nullptr);
        auto* f1 = parsed->image(item, "f1");
        auto* r1 = parsed->image(item, "r1");
        EXPECT_EQ(parsed->attribute(f1, "offs"), std::to_string(record.front1Offset));
        EXPECT_EQ(parsed->attribute(f1, "size"), std::to_string(record.front1Length));
        EXPECT_EQ(parsed->attribute(f1, "w"), std::to_string(record.front1Width));
        EXPECT_EQ(parsed->attribute(f1, "h"), std::to_string(record.front1Height));
        EXPECT_EQ(parsed->attribute(r1, "offs"), std::to_string(record.rear1Offset));
        EXPECT_EQ(parsed->attribute(r1, "size"), std::to_string(record.rear1Length));
        EXPECT_EQ(parsed->attribute(r1, "w"), std::to_string(record.rear1Width));
    }
    // The configuration: the grey JPEG side at half its resolution.
    auto* configuration = parsed->document.first_node("idx")->first_node("items")->first_node("configuration");
    ASSERT_NE(configuration, nullptr);
    std::map<std::string, rapidxml::xml_node<>*> sides;
    for (auto* p = configuration->first_node("image-parameters"); p; p = p->next_sibling("image-parameters"))
        sides[parsed->attribute(p, "side")] = p;
    ASSERT_EQ(sides.size(), 2u);
    EXPECT_EQ(parsed->attribute(sides["f1"], "comp"), "ccitt");
    EXPECT_EQ(parsed->attribute(sides["f1"], "resx"), "200");
    EXPECT_EQ(parsed->attribute(sides["f1"], "thresh"), "7");
    EXPECT_EQ(parsed->attribute(sides["f1"], "xlink:href"), "BATCH7.FIM");
    EXPECT_EQ(parsed->attribute(sides["r1"], "comp"), "jpeg");
    EXPECT_EQ(parsed->attribute(sides["r1"], "resx"), "100");
    EXPECT_EQ(parsed->attribute(sides["r1"], "resy"), "100");
    EXPECT_EQ(parsed->attribute(sides["r1"], "qual"), "60");
}

TEST_F(XmlIndexTest, FullResolutionJpegKeepsItsResolutionAndTheSnippetGivesSkewAndCorners) {
    settings_.rear1Kind = 5;
    settings_.snippetKind = 5;
    ready();
    auto d = document(7);
    d.images[kDocSnippet] = snippet_.data();
    d.sizes[kDocSnippet] = static_cast<uint32_t>(snippet_.size());
    d.snippetCorners = {0, 10, 100, 0, 0, 50, 100, 40};
    d.documentType = 12;
    ASSERT_EQ(bridge_->storeImages(d), 0);
    EXPECT_EQ(validate(), 0);
    auto parsed = parse();
    ASSERT_EQ(parsed->items.size(), 1u);
    auto* item = parsed->items[0];
    EXPECT_EQ(parsed->attribute(item, "skew"), "5.711");
    EXPECT_EQ(parsed->attribute(item, "doctype"), "12");
    auto* fs1 = parsed->image(item, "fs1");
    ASSERT_NE(fs1, nullptr);
    auto* snippet = fs1->first_node("snippet");
    ASSERT_NE(snippet, nullptr);
    EXPECT_EQ(parsed->attribute(snippet, "luY"), "10");
    EXPECT_EQ(parsed->attribute(snippet, "rlY"), "40");
    auto* configuration = parsed->document.first_node("idx")->first_node("items")->first_node("configuration");
    for (auto* p = configuration->first_node("image-parameters"); p; p = p->next_sibling("image-parameters")) {
        if (parsed->attribute(p, "side") == "r1") {
            EXPECT_EQ(parsed->attribute(p, "resx"), "200");
        }
        if (parsed->attribute(p, "side") == "fs1") {
            EXPECT_EQ(parsed->attribute(p, "comp"), "jpeg");
            EXPECT_EQ(parsed->attribute(p, "xlink:href"), "BATCH7.FS1");
        }
    }
}

TEST_F(XmlIndexTest, UserDataByForm) {
    struct Case {
        uint8_t form;
        std::vector<uint8_t> data;
        std::string element;  // "" when none is written
    };
    const Case cases[] = {
        {0x04, bytesOf("ABC"), "<userdata encoding=\"base64\">QUJD</userdata>"},
        {0x04, {}, ""},
        {0x05, {'A', '&', 'B', 0xE9}, "<userdata>A&amp;B&#xe9;</userdata>"},
        {0x05, {'A', 0x07}, "<userdata encoding=\"base64\">QQc=</userdata>"},
        {0x06, bytesOf("<r>1</r>"), "<userdata content-type=\"text/xml\"><![CDATA[\n<r>1</r>]]></userdata>"},
        {0x06, bytesOf("x]]>"), "<userdata encoding=\"base64\">eF1dPg==</userdata>"},
        {0x06, {'c', 'a', 'f', 0xE9}, "<userdata encoding=\"base64\">Y2Fm6Q==</userdata>"},
    };
    ready();
    uint32_t din = 1;
    for (const Case& c : cases) {
        auto d = document(din++);
        d.userDataForm = c.form;
        d.userDataLength = static_cast<uint8_t>(c.data.size());
        std::copy(c.data.begin(), c.data.end(), d.userData);
        ASSERT_EQ(bridge_->storeImages(d), 0);
        const std::string t = text(kIndexXml);
        const size_t item = t.rfind("\t\t<item ");
        const std::string last = t.substr(item);
        if (c.element.empty())
            EXPECT_EQ(last.find("<userdata"), std::string::npos);
        else
            EXPECT_NE(last.find("\t\t\t" + c.element + "\n"), std::string::npos) << last;
    }
    // Without the length bit, all 231 bytes go in base64.
    auto d = document(din);
    d.userDataForm = 0;
    ASSERT_EQ(bridge_->storeImages(d), 0);
    const std::string t = text(kIndexXml);
    EXPECT_NE(t.find("<userdata encoding=\"base64\">" + encodeBase64(d.userData, kUserDataBytes) + "</userdata>"),
              std::string::npos);
    EXPECT_EQ(validate(), 0);
}

TEST_F(XmlIndexTest, AReopenedIndexContinuesItsNumbering) {
    ready();
    ASSERT_EQ(bridge_->storeImages(document(1)), 0);
    bridge_.reset();
    // Its last item says 41.
    std::string t = text(kIndexXml);
    const size_t at = t.rfind("<itemnum num=\"1\"/>");
    ASSERT_NE(at, std::string::npos);
    t.replace(at, 18, "<itemnum num=\"41\"/>");
    writeFile(linux(kIndexXml), bytesOf(t));
    ready();
    EXPECT_EQ(bridge_->imageStorage().nextItemNumber(), 42u);
    ASSERT_EQ(bridge_->storeImages(document(2)), 0);
    EXPECT_NE(text(kIndexXml).find("<itemnum num=\"42\"/>"), std::string::npos);
    EXPECT_EQ(validate(), 0);
    // Without a number in its last 512 bytes it starts again at 1.
    bridge_.reset();
    t = text(kIndexXml);
    t.insert(t.size() - kXmlClosing.size(), "<!--" + std::string(600, 'x') + "-->\n");
    writeFile(linux(kIndexXml), bytesOf(t));
    ready();
    EXPECT_EQ(bridge_->imageStorage().nextItemNumber(), 1u);
}

TEST_F(XmlIndexTest, AProcessKilledMidItemLeavesAnIndexTheNextOpenRepairs) {
    ready();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        for (uint32_t din = 1; din <= 2; ++din)
            if (bridge_->storeImages(document(din)) != 0) ::_exit(2);
        // The third document's item lands in part, then the process stops for good.
        files_.setWriteBudget(std::nullopt);
        files_.setWriteHook([&](const std::string& path, size_t) {
            if (path.find(".XML") == std::string::npos) return;
            files_.setWriteBudget(files_.bytesWritten() + 40);
            files_.setWriteHook(nullptr);
        });
        const int r = bridge_->storeImages(document(3));
        const char c = static_cast<char>(r);
        (void)!::write(pipeFds[1], &c, 1);
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, kStatDiskFull);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    const std::string torn = text(kIndexXml);
    ASSERT_NE(torn.substr(torn.size() - 16), std::string(kXmlClosing));
    EXPECT_NE(validate(), 0);

    bridge_.reset();
    ASSERT_EQ(ready(), std::make_pair(0, 0));
    EXPECT_EQ(validate(), 0);
    EXPECT_EQ(bridge_->imageStorage().nextItemNumber(), 3u);
    ASSERT_EQ(bridge_->storeImages(document(4)), 0);
    EXPECT_EQ(validate(), 0);
    auto parsed = parse();
    ASSERT_EQ(parsed->items.size(), 3u);
    EXPECT_EQ(parsed->attribute(parsed->items[2], "din"), "4");
    EXPECT_EQ(parsed->attribute(parsed->items[2]->first_node("itemnum"), "num"), "3");
}

TEST_F(XmlIndexTest, AnIndexThatIsNoIndexIsLeftAsItIsAndStoringGoesOn) {
    std::filesystem::create_directories(linux("D:\\IMAGES\\GRP01"));
    const std::string garbage = "<idx><items><item din=\"1\"></items>broken";
    writeFile(linux(kIndexXml), bytesOf(garbage));
    ASSERT_EQ(ready(), std::make_pair(0, 0));
    ASSERT_EQ(bridge_->storeImages(document(1)), 0);
    EXPECT_EQ(text(kIndexXml), garbage);
    EXPECT_EQ(bytes("D:\\IMAGES\\GRP01\\BATCH7.IDX").size(), 1024u);
}

TEST_F(XmlIndexTest, XmlOnlyWritesNoBinaryIndexAndANamedEndOfFileEndsTheGroup) {
    settings_.indexFormat = 1;
    ready();
    ASSERT_EQ(bridge_->storeImages(document(1)), 0);
    EXPECT_FALSE(exists("D:\\IMAGES\\GRP01\\BATCH7.IDX"));
    EXPECT_EQ(validate(), 0);
    EXPECT_EQ(bridge_->imageEOF(annotation_, true, "Batch7"), 0);
    EXPECT_TRUE(exists("D:\\IMAGES\\GRP01\\BATCH7.EOF"));
    EXPECT_EQ(validate(), 0);
}

TEST_F(XmlIndexTest, InterleavedAndSinglesReferTheFilesWritten) {
    ready(6);
    ASSERT_EQ(bridge_->storeImages(document(1)), 0);
    EXPECT_EQ(validate(), 0);
    const std::string t = text(kIndexXml);
    EXPECT_NE(t.find("<!ENTITY f1 \"BATCH7.FRI\">"), std::string::npos);
    EXPECT_NE(t.find("side=\"r1\" xlink:href=\"BATCH7.FRI\""), std::string::npos);

    bridge_.reset();
    ready(4);
    auto d = document(2);
    std::memcpy(d.groupName, "DOC2", 4);
    ASSERT_EQ(bridge_->storeImages(d), 0);
    d.din = 3;
    std::memcpy(d.groupName, "DOC3", 4);
    ASSERT_EQ(bridge_->storeImages(d), 0);
    // Both documents in the index of the first.
    const std::string singles = "D:\\IMAGES\\GRP01\\DOC2.XML";
    EXPECT_EQ(validate(singles), 0);
    EXPECT_FALSE(exists("D:\\IMAGES\\GRP01\\DOC3.XML"));
    const std::string s = text(singles);
    EXPECT_NE(s.find("side=\"f1\" xlink:href=\"DOC2_F1.TIF\""), std::string::npos);
    EXPECT_NE(s.find("side=\"r1\" xlink:href=\"DOC3_R1.JPG\""), std::string::npos);
    EXPECT_EQ(s.find("<itemnum"), std::string::npos);
}

}  // namespace
}  // namespace storage
