/*
 * Pins down the XML model through its public interface: parsed text is read back by path, trees
 * built step by step are looked up or written out, and both directions of escaping are compared
 * with literal strings. Each test makes its own document, so the tests share no state beyond the
 * constant lookup table. Paths returned by AddElement are fed straight into the next call, which
 * checks that the indexed form is accepted as input too.
 */
#include "plugin/support/xml_element_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

// One lookup in a freshly parsed text. An empty expected value covers both an empty node and a
// path that does not resolve, because GetValue answers the same for the two.
struct ValueCase {
    const char* text;
    const char* path;
    bool unescape;
    const char* expected;
};

// Lookups of parsed documents, the empty-element tag included.
const ValueCase kValueCases[] = {
    {"<a>1</a><a>2</a>", "/a", false, "1"},
    {"<a>1</a><a>2</a>", "/a[2]", false, "2"},
    {"<a>1</a><a>2</a>", "a[1]", false, "1"},
    {"<a>1</a><a>2</a>", "/a[3]", false, ""},
    {"<a>1</a><a>2</a>", "/b", false, ""},
    {"<a>1</a><a>2</a>", "/A", false, ""},
    {"<a>1</a><a>2</a>", "/a[x]", false, ""},
    {"<r><x>A &amp;amp; B</x></r>", "/r/x", true, "A &amp; B"},
    {"<r><x>A &amp;amp; B</x></r>", "/r/x", false, "A &amp;amp; B"},
    {"<r><x>&lt;&gt;&quot;&apos;</x></r>", "/r/x", true, "<>\"'"},
    {"<r>t<c>1</c></r>", "/r", false, ""},
    {"<r>t<c>1</c></r>", "/r/c", false, "1"},
    {"<r><x> a b </x></r>", "/r/x", false, " a b "},
    {"<r><my__name>v</my__name></r>", "/r/my name", false, "v"},
    {"<?xml version=\"1.0\"?><!-- c --><r><x>1</x></r>", "/r/x", false, "1"},
    {"<r><a/><b>2</b></r>", "/r/b", false, "2"},
    {"<r><a/><b>2</b></r>", "/r/a", false, ""},
    {"<r><a x=\"1\" /><b>2</b></r>", "/r/b", false, "2"},
    {"<r><x>1</x>", "/r/x", false, "1"},
    {"<r><x>1</x></r>", "/r/x/", false, ""},
    {"<r><x>1</x></r>", "", false, ""},
};

// The parse result is left unchecked, so a row states only what can be read afterwards. The text
// and path are streamed to name the failing row.
TEST(XmlElementInfoTest, ValuesOfPaths) {
    for (const ValueCase& c : kValueCases) {
        XmlFileInfo document;
        document.Parse(c.text);
        EXPECT_EQ(document.GetValue(c.path, c.unescape), c.expected) << c.text << " " << c.path;
    }
}

// A missing end is forgiven while a bad attribute is not: "<r>" parses although nothing closes it,
// but a value without its closing quote fails the whole parse.
TEST(XmlElementInfoTest, ParseResults) {
    const struct {
        const char* text;
        bool parses;
    } cases[] = {
        {"<r a='1'></r>", false},         // single quotes are refused
        {"<r a=\"1></r>", false},         // an unterminated value
        {"<r><x>1</x", true},             // a closing tag without ">" ends the content
        {"plain text", true},             // a document without tags is empty
        {"<r>", true},                    // the closing tag never comes
        {"<r><x>1</x></r>", true},
    };
    for (const auto& c : cases) {
        XmlFileInfo document;
        EXPECT_EQ(document.Parse(c.text), c.parses) << c.text;
    }
}

TEST(XmlElementInfoTest, AttributesCommentsAndDeclarations) {
    XmlFileInfo document;
    // The line breaks between the nodes and the blanks around the second "=" are part of the test:
    // neither may add a node or spoil the attribute.
    ASSERT_TRUE(document.Parse("<?xml version=\"1.0\"?>\n<!-- note -->\n<r a=\"1\" b = \"x y\"><c>1</c></r>"));
    const auto& nodes = document.Children();
    // Asserted, not just expected, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0]->Kind(), kXmlDeclaration);
    EXPECT_EQ(nodes[0]->Name(), "xml");
    ASSERT_EQ(nodes[0]->Attributes().size(), 1u);
    EXPECT_EQ(nodes[1]->Kind(), kXmlComment);
    EXPECT_EQ(nodes[1]->Value(), "note");
    ASSERT_EQ(nodes[2]->Attributes().size(), 2u);
    EXPECT_EQ(nodes[2]->Attributes()[0]->Name(), "a");
    EXPECT_EQ(nodes[2]->Attributes()[1]->Name(), "b");
    EXPECT_EQ(nodes[2]->Attributes()[1]->Value(), "x y");
    EXPECT_TRUE(document.PathExists("/r/c"));
    // A trailing slash counts as resolved here, although GetValue answers such a path with an
    // empty text.
    EXPECT_TRUE(document.PathExists("/r/"));
    EXPECT_FALSE(document.PathExists("/r/d"));
}

TEST(XmlElementInfoTest, WritesTheTreeAsIndentedText) {
    XmlFileInfo document;
    // The input has no line breaks, so those in the result come from the writer, with two blanks
    // per level. The empty-element tag comes back as a pair of tags, and the comment's padding
    // shrinks to one blank on each side.
    ASSERT_TRUE(document.Parse(
        "<?xml version=\"1.0\"?><!DOCTYPE r><?xml-stylesheet href=\"s.xsl\"?>"
        "<A k=\"v\"><!--  note  --><B>x</B><C><D>&lt;</D></C><E/></A>"));
    std::string text;
    EXPECT_TRUE(document.GetXml(text));
    EXPECT_EQ(text,
              "<?xml version=\"1.0\"?>\n"
              "<!DOCTYPE r>\n"
              "<?xml-stylesheet href=\"s.xsl\"?>\n"
              "<A k=\"v\">\n"
              "  <!-- note -->\n"
              "  <B>x</B>\n"
              "  <C>\n"
              "    <D>&lt;</D>\n"
              "  </C>\n"
              "  <E></E>\n"
              "</A>\n");
}

TEST(XmlElementInfoTest, AddElementReusesAllButTheLastStep) {
    XmlFileInfo document;
    std::string path;
    ASSERT_TRUE(document.AddElement("/R/S", path));
    EXPECT_EQ(path, "/R[1]/S[1]");
    // R is reused, but S is the last step and is added again, hence S[2]. The outer blanks and the
    // closing slash do not count.
    ASSERT_TRUE(document.AddElement(" /R/S/ ", path));
    EXPECT_EQ(path, "/R[1]/S[2]");
    ASSERT_TRUE(document.AddElement("/R[1]/S[2]/T", path));
    EXPECT_EQ(path, "/R[1]/S[2]/T[1]");
    EXPECT_TRUE(document.SetText(path, "V", "1", false));
    std::string refused;
    // A name with a blank is refused, and so is a path without any step.
    EXPECT_FALSE(document.AddElement("/R/a b", refused));
    EXPECT_FALSE(document.AddElement("//", refused));
    EXPECT_EQ(document.GetValue("/R/S[2]/T/V", false), "1");
}

TEST(XmlElementInfoTest, SetTextOnTextElements) {
    XmlFileInfo document;
    ASSERT_TRUE(document.Parse("<r><full>x</full><blank>  </blank></r>"));
    EXPECT_FALSE(document.SetText("/r/full", "n", "1", false));
    EXPECT_EQ(document.GetValue("/r/full", false), "x");
    EXPECT_TRUE(document.SetText("/r/blank", "n", "1", false));
    // The two blanks are gone: the text element has become an element that holds n.
    EXPECT_EQ(document.GetValue("/r/blank", false), "");
    EXPECT_EQ(document.GetValue("/r/blank/n", false), "1");
    EXPECT_FALSE(document.SetText("/r/missing", "n", "1", false));
    // The target exists; it is the blank in the new name that is refused.
    EXPECT_FALSE(document.SetText("/r", "a b", "1", false));
}

TEST(XmlElementInfoTest, AddValueEscapesAndGetValueUnescapes) {
    XmlFileInfo document;
    std::string path;
    ASSERT_TRUE(document.AddElement("/r", path));
    ASSERT_TRUE(XmlFileInfo::AddValue(document, path, "v", "%s<%d", "a", 7));
    // The reference already in the text stays as it is, and only the bare ampersand is escaped.
    ASSERT_TRUE(XmlFileInfo::AddValue(document, path, "w", "%s", "&amp; & x"));
    EXPECT_EQ(document.GetValue("/r/v", false), "a&lt;7");
    EXPECT_EQ(document.GetValue("/r/v", true), "a<7");
    EXPECT_EQ(document.GetValue("/r/w", false), "&amp; &amp; x");
    std::string text;
    document.GetXml(text);
    // The stored value is already escaped, so writing must not turn it into "&amp;lt;".
    EXPECT_NE(text.find("<v>a&lt;7</v>"), std::string::npos);
}

TEST(XmlElementInfoTest, EscapeKeepsReferencesAndUnescapeMakesOnePass) {
    EXPECT_EQ(XmlElementInfo::Escape("a&b &lt; &bogus; \"'<>"), "a&amp;b &lt; &amp;bogus; &quot;&apos;&lt;&gt;");
    // The "&lt;" produced from "&amp;lt;" is not unescaped again, and unknown or unfinished
    // references stay untouched.
    EXPECT_EQ(XmlElementInfo::Unescape("&amp;lt; &unknown; &"), "&lt; &unknown; &");
}

TEST(XmlElementInfoTest, NestingBeyondTheLimitFailsInsteadOfExhaustingTheStack) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    XmlFileInfo document;
    EXPECT_FALSE(document.Parse(deep));
    std::string allowed;
    // Exactly kMaxXmlDepth open tags still parse, which fixes the limit as inclusive; that they
    // are never closed is no error.
    for (int i = 0; i < kMaxXmlDepth; ++i) allowed += "<a>";
    EXPECT_TRUE(document.Parse(allowed));
}

TEST(XmlElementInfoTest, LoadFileReadsAndParses) {
    // The process id keeps test runs that go on side by side from sharing a file.
    const auto path = std::filesystem::temp_directory_path() / ("xml_load_" + std::to_string(::getpid()) + ".xml");
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before it is loaded.
    std::ofstream(path) << "<r>\n  <x>1</x>\n</r>\n";
    XmlFileInfo document;
    EXPECT_TRUE(document.LoadFile(path.string()));
    EXPECT_EQ(document.GetValue("/r/x", false), "1");
    std::filesystem::remove(path);
    EXPECT_FALSE(document.LoadFile(path.string()));
}

}  // namespace
