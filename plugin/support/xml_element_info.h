// The plug-in's small XML document model: the requests and option documents
// of the host, the answers the plug-in builds and the error list.
//
// Parsing searches the text for "<" and ">": no validation, no namespaces, no
// character references beyond the five named entities. Values keep their
// entity references and are unescaped only when read with unescaping. Nodes
// are addressed by slash-separated paths whose steps may carry a 1-based index
// among the siblings of that name ("/r/x[2]"); names compare case-sensitively.
// Nothing throws for bad XML: a parse stops with false at the first missing
// "<", missing ">" or bad attribute and keeps what it has read; an element
// whose closing tag never comes takes the rest of the text as its content.
// Nesting deeper than kMaxXmlDepth levels fails the parse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum XmlElementKind : int32_t {
    kXmlNone = 0,
    kXmlDocument = 1,
    kXmlDeclaration = 2,
    kXmlAttribute = 3,
    kXmlComment = 4,
    kXmlTextElement = 5,
    kXmlElement = 6,
    kXmlDocType = 7,
    kXmlStyleSheet = 8,
};

inline constexpr int kMaxXmlDepth = 256;

class XmlElementInfo {
public:
    explicit XmlElementInfo(bool document = false) : kind_(document ? kXmlDocument : kXmlNone) {}
    XmlElementInfo(const XmlElementInfo&) = delete;
    XmlElementInfo& operator=(const XmlElementInfo&) = delete;
    virtual ~XmlElementInfo();

    // Replaces the content by the tree parsed from the text.
    bool Parse(std::string_view text);
    // Reads the file whole and parses it; false when it cannot be opened.
    bool LoadFile(const std::string& path);

    bool PathExists(std::string_view path) const;
    // Appends a new text element name/text under the node at path (empty: this
    // node). A target that is a text element with non-blank text refuses; one
    // with blank text becomes an element.
    bool SetText(std::string_view path, const std::string& name, const std::string& text, bool escape);
    void DeleteAll();

    // The value of the node at path, empty when the path does not resolve.
    // Blanks in the path stand for "__" in names.
    std::string GetValue(std::string_view path, bool unescape) const;
    // Creates the element chain of path, reusing the elements that exist for
    // every step but the last, and returns the indexed path of the new last
    // element ("/R[1]/S[2]").
    bool AddElement(std::string_view path, std::string& createdPath);
    // The whole tree as indented text; always true.
    bool GetXml(std::string& text) const;

    // The first step of path among the children; rest receives what follows
    // it (unresolved: the bare step).
    XmlElementInfo* FindChild(std::string_view path, std::string& rest) const;
    int CountChildren(const std::string& name) const;
    bool AddChild(std::string_view step, std::string& path);
    void Write(std::string& out, int level) const;

    static std::string Escape(std::string_view text);
    static std::string Unescape(std::string_view text);

    const std::string& Name() const { return name_; }
    const std::string& Value() const { return value_; }
    int32_t Kind() const { return kind_; }
    const std::vector<std::unique_ptr<XmlElementInfo>>& Children() const { return children_; }
    const std::vector<std::unique_ptr<XmlElementInfo>>& Attributes() const { return attributes_; }

protected:
    bool ParseFrom(std::string_view& text, bool structureOnly, int depth);
    bool ParseContent(std::string_view& text, bool structureOnly, int depth);
    bool ParseAttribute(std::string_view& text);
    // The node at path, or null; a path that ends in "/" counts as resolved.
    const XmlElementInfo* Resolve(std::string_view path) const;
    bool AddElementBelow(std::string_view path, std::string& createdPath);

    std::vector<std::unique_ptr<XmlElementInfo>> children_;
    std::vector<std::unique_ptr<XmlElementInfo>> attributes_;
    std::string name_;
    std::string value_;
    int32_t kind_;
};

// A whole document.
class XmlFileInfo : public XmlElementInfo {
public:
    XmlFileInfo() : XmlElementInfo(true) {}

    // SetText of a printf-formatted text, escaped.
    static bool AddValue(XmlFileInfo& document, std::string_view path, const std::string& name, const char* format,
                         ...) __attribute__((format(printf, 4, 5)));
};
