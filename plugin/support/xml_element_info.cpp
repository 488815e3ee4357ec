/*
 * Reads XML text into a tree of nodes, finds and adds nodes by slash-separated paths, and writes
 * the tree back as indented text. Parsing is recursive: ParseFrom and ParseContent share one view
 * of the remaining text, and each node takes its own part off the front before its parent goes on.
 * Values are kept in their escaped form from reading to writing; escaping happens when text is set
 * and unescaping when a value is fetched with that option. Path steps count same-named siblings
 * from 1, and the adding methods return paths in that form.
 */
#include "plugin/support/xml_element_info.h"

#include <cstdarg>
#include <fstream>
#include <iterator>

#include "platform/debug_output.h"
#include "platform/paths.h"

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";

struct Entity {
    std::string_view reference;
    char character;
};
constexpr Entity kEntities[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
};

// Nothing but trimmed characters gives an empty view. Past that check a last kept character surely
// exists, so the length cannot wrap.
std::string_view trim(std::string_view s, std::string_view chars = kWhiteSpace) {
    const size_t first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A path step split into its name and 1-based index; a bracket that does not
// hold a non-empty run of digits leaves the step whole with index 1.
struct Step {
    std::string name;
    int index = 1;
    bool indexed = false;
};

// "item[3]" gives name "item" and index 3, while "item[]" stays a name as it stands. Index 0 is
// accepted here but matches no child, since counting begins at 1.
Step splitStep(std::string_view step) {
    Step out{std::string(step)};
    if (step.empty() || step.back() != ']') return out;
    const size_t open = step.rfind('[');
    if (open == std::string_view::npos) return out;
    const std::string_view digits = step.substr(open + 1, step.size() - open - 2);
    // Nine digits at most keep std::stoi inside the range of int; a longer run would make it
    // throw.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return out;
    out.name = std::string(step.substr(0, open));
    out.index = std::stoi(std::string(digits));
    out.indexed = true;
    return out;
}

}  // namespace

XmlElementInfo::~XmlElementInfo() { DeleteAll(); }

void XmlElementInfo::DeleteAll() {
    children_.clear();
    attributes_.clear();
}

// The view is a local copy, so the parser can consume it without moving the caller's view.
bool XmlElementInfo::Parse(std::string_view text) { return ParseFrom(text, false, 0); }

bool XmlElementInfo::LoadFile(const std::string& path) {
    std::ifstream file(platform::resolvePath(path));
    if (!file) return false;
    // The buffer only has to live until Parse returns, because nodes copy their names and values
    // into strings of their own.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return Parse(text);
}

// Takes one node off the front of text, skipping anything before its "<". A document node has no
// tag of its own and goes straight to its content. False means a tag that is missing, cut or has a
// bad attribute, or nesting that is too deep; text may then be partly consumed.
bool XmlElementInfo::ParseFrom(std::string_view& text, bool structureOnly, int depth) {
    DeleteAll();
    if (kind_ == kXmlDocument) return ParseContent(text, structureOnly, depth);
    // Each nesting level is one more recursion, so this limit keeps deeply nested input from
    // exhausting the stack.
    if (depth > kMaxXmlDepth) return false;
    value_.clear();

    const size_t open = text.find('<');
    if (open == std::string_view::npos) return false;
    const size_t close = text.find('>', open);
    if (close == std::string_view::npos) return false;
    std::string_view tag = text.substr(open + 1, close - open - 1);
    text.remove_prefix(close + 1);

    if (startsWith(tag, "!--")) {
        kind_ = kXmlComment;
        name_ = "-comment-";
        // The view holds "!-- note --" without the angle brackets; dropping 3 characters in front
        // and 2 behind leaves " note ", trimmed to "note". The size check keeps size - 5 from
        // wrapping for a very short tag.
        value_ = tag.size() >= 5 ? std::string(trim(tag.substr(3, tag.size() - 5))) : std::string();
        return true;
    }
    if (startsWith(tag, "!DOCTYPE ")) {
        kind_ = kXmlDocType;
        name_ = "DOCTYPE";
        // Keeps "DOCTYPE ..." without the "!", which Write puts back.
        value_ = std::string(tag.substr(1));
        return true;
    }
    bool instruction = false;
    if (startsWith(tag, "?xml ") || startsWith(tag, "?xml-stylesheet ")) {
        kind_ = startsWith(tag, "?xml ") ? kXmlDeclaration : kXmlStyleSheet;
        // Strips the question mark at both ends, so that name and attributes are read as in an
        // ordinary tag.
        tag = tag.substr(1, tag.size() - 2);
        instruction = true;
    }
    // An empty-element tag (<a/>, <a x="1" />) is an element with empty text.
    bool empty = false;
    if (!instruction && !tag.empty() && tag.back() == '/') {
        empty = true;
        tag.remove_suffix(1);
    }

    // find_first_not_of gives npos for a blank tag; std::min turns that into the size, since
    // substr throws on a start beyond the end.
    tag = tag.substr(std::min(tag.find_first_not_of(kWhiteSpace), tag.size()));
    const size_t blank = tag.find_first_of(kWhiteSpace);
    name_ = std::string(tag.substr(0, blank));
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : tag.substr(blank);

    // ParseAttribute moves rest past the closing quote, so an "=" inside a quoted value is never
    // taken for the next attribute. The loop ends when no further "=" is left.
    while (true) {
        const size_t equals = rest.find('=');
        if (equals == std::string_view::npos || equals == 0) break;
        auto attribute = std::make_unique<XmlElementInfo>();
        if (!attribute->ParseAttribute(rest)) return false;
        attributes_.push_back(std::move(attribute));
    }
    if (instruction) return true;
    if (empty) {
        // Text elements are written on one line with their value, so <a/> comes back as <a></a>.
        // With structureOnly the node stays a plain element, ready to take children.
        kind_ = structureOnly ? kXmlElement : kXmlTextElement;
        return true;
    }
    kind_ = kXmlElement;
    return ParseContent(text, structureOnly, depth);
}

// Takes name="value" off the front of text. Blanks around the "=" are allowed, but the value needs
// double quotes; anything else returns false, which fails the whole parse. The value is stored
// undecoded, and text moves on only on success.
bool XmlElementInfo::ParseAttribute(std::string_view& text) {
    text = text.substr(std::min(text.find_first_not_of(kWhiteSpace), text.size()));
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view name = text.substr(0, equals);
    name = name.substr(0, name.find_last_not_of(kWhiteSpace) + 1);
    std::string_view rest = text.substr(equals + 1);
    rest = rest.substr(std::min(rest.find_first_not_of(kWhiteSpace), rest.size()));
    if (rest.empty() || rest.front() != '"') return false;
    const size_t quote = rest.find('"', 1);
    if (quote == std::string_view::npos) return false;
    kind_ = kXmlAttribute;
    name_ = std::string(name);
    value_ = std::string(rest.substr(1, quote - 1));
    text = rest.substr(quote + 1);
    return true;
}

bool XmlElementInfo::ParseContent(std::string_view& text, bool structureOnly, int depth) {
    const std::string closing = "/" + name_;
    while (true) {
        const size_t open = text.find('<');
        // Running out of tags is the normal end of a document. An element whose closing tag never
        // comes ends here too, and counts as read.
        if (open == std::string_view::npos) return true;
        const size_t close = text.find('>', open);
        if (close == std::string_view::npos) return true;
        const std::string_view tag = trim(text.substr(open + 1, close - open - 1));
        // A tag other than this node's own closing tag begins a child, which is read from the same
        // position and consumes text through its own end.
        if (kind_ == kXmlDocument || tag != closing) {
            auto child = std::make_unique<XmlElementInfo>();
            if (!child->ParseFrom(text, structureOnly, depth + 1)) return false;
            children_.push_back(std::move(child));
            continue;
        }
        if (!structureOnly && children_.empty()) {
            kind_ = kXmlTextElement;
            // With no children, text still starts right behind the opening tag: for <a>hi</a> it
            // is "hi</a>" and the value becomes "hi". Blanks and references are kept as written.
            // Text beside child nodes, comments included, is not stored.
            value_ = std::string(text.substr(0, open));
        }
        text.remove_prefix(close + 1);
        return true;
    }
}

// Follows only the first step and hands the remainder back in rest: "a[2]/b" returns the second
// child named "a" with rest "/b". When no child matches, rest holds the name that was sought. The
// returned node can be changed although the method is const, which AddElementBelow relies on.
XmlElementInfo* XmlElementInfo::FindChild(std::string_view path, std::string& rest) const {
    rest.clear();
    path = trim(path);
    if (path.empty() || path == "/" || children_.empty()) return nullptr;
    if (path.front() == '/') path.remove_prefix(1);
    const size_t slash = path.find('/');
    const std::string_view stepText = path.substr(0, slash);
    if (stepText.empty()) return nullptr;
    const Step step = splitStep(stepText);
    int count = 0;
    for (const auto& child : children_) {
        if (child->name_ == step.name && ++count == step.index) {
            rest = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
            return child.get();
        }
    }
    rest = step.name;
    return nullptr;
}

const XmlElementInfo* XmlElementInfo::Resolve(std::string_view path) const {
    const XmlElementInfo* node = this;
    std::string remaining(path);
    // A remainder of "/" counts as finished, so "a/" finds the same node as "a", and an empty path
    // gives this node itself.
    while (!trim(remaining).empty() && trim(remaining) != "/") {
        std::string rest;
        node = node->FindChild(remaining, rest);
        if (!node) return nullptr;
        remaining = std::move(rest);
    }
    return node;
}

// Blanks in the path become double underscores, so "Line Item" looks for "Line__Item"; PathExists
// makes no such change. A missing node and an empty value both give an empty string, so a caller
// who must tell them apart needs PathExists.
std::string XmlElementInfo::GetValue(std::string_view path, bool unescape) const {
    std::string withUnderscores;
    for (char c : path) {
        if (c == ' ')
            withUnderscores += "__";
        else
            withUnderscores += c;
    }
    // Unlike PathExists, a path that keeps a trailing "/" names nothing.
    const XmlElementInfo* node = this;
    std::string remaining = withUnderscores;
    while (!remaining.empty()) {
        std::string rest;
        node = node->FindChild(remaining, rest);
        if (!node) return {};
        remaining = std::move(rest);
    }
    return unescape ? Unescape(node->value_) : node->value_;
}

bool XmlElementInfo::PathExists(std::string_view path) const { return Resolve(path) != nullptr; }

int XmlElementInfo::CountChildren(const std::string& name) const {
    int count = 0;
    for (const auto& child : children_)
        if (child->name_ == name) ++count;
    return count;
}

bool XmlElementInfo::AddChild(std::string_view step, std::string& path) {
    if (step.find(' ') != std::string_view::npos) return false;
    // An index in the step is dropped: a new child always goes behind its siblings, and the path
    // reports the place it got. With two "item" children present, "item[7]" adds one and appends
    // "/item[3]".
    const std::string name = splitStep(step).name;
    if (name.empty()) return false;
    auto child = std::make_unique<XmlElementInfo>();
    const std::string skeleton = "<" + name + "></" + name + ">";
    std::string_view text = skeleton;
    // Parsing with structureOnly leaves the node a plain element; a full parse would make it a
    // text element with an empty value.
    child->ParseFrom(text, true, 0);
    children_.push_back(std::move(child));
    path += "/" + name + "[" + std::to_string(CountChildren(name)) + "]";
    return true;
}

bool XmlElementInfo::AddElement(std::string_view path, std::string& createdPath) {
    // Starting from any other node, the new steps are appended to what the caller already has in
    // createdPath.
    if (kind_ == kXmlDocument) createdPath.clear();
    return AddElementBelow(path, createdPath);
}

// Reuses the steps that exist and creates the missing ones, but always adds the last step anew. On
// an empty document "a/b" gives "/a[1]/b[1]", and the same call again gives "/a[1]/b[2]". If a
// deeper step is refused, the steps added above it remain.
bool XmlElementInfo::AddElementBelow(std::string_view path, std::string& createdPath) {
    path = trim(path, " /");
    if (path.empty()) return false;
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) return AddChild(path, createdPath);
    const std::string_view step = path.substr(0, slash);
    const std::string_view below = path.substr(slash);
    std::string rest;
    XmlElementInfo* child = FindChild(path, rest);
    if (child) {
        createdPath += "/" + std::string(step);
        if (!splitStep(step).indexed) createdPath += "[1]";
        return child->AddElementBelow(below, createdPath);
    }
    if (!AddChild(step, createdPath)) return false;
    // AddChild appends, so the last child is the one just created.
    return children_.back()->AddElementBelow(below, createdPath);
}

// Adds a new child called name each time and never replaces an existing one. With escape false,
// markup inside text is parsed and becomes nodes below the new child.
bool XmlElementInfo::SetText(std::string_view path, const std::string& name, const std::string& text, bool escape) {
    if (name.find(' ') != std::string::npos) return false;
    XmlElementInfo* target = const_cast<XmlElementInfo*>(Resolve(path));
    if (!target) return false;
    const std::string body = escape ? Escape(text) : text;
    const std::string source = "<" + name + ">" + body + "</" + name + ">";
    std::string_view view = source;
    auto node = std::make_unique<XmlElementInfo>();
    node->ParseFrom(view, false, 0);
    if (target->kind_ == kXmlTextElement) {
        // An element holding just blanks may turn into a parent, losing the blanks; one with real
        // text is refused, because a node keeps either text or children.
        if (!trim(target->value_).empty()) return false;
        target->kind_ = kXmlElement;
        target->value_.clear();
    }
    target->children_.push_back(std::move(node));
    return true;
}

bool XmlElementInfo::GetXml(std::string& text) const {
    text.clear();
    Write(text, 0);
    return true;
}

void XmlElementInfo::Write(std::string& out, int level) const {
    const std::string indent(static_cast<size_t>(level) * 2, ' ');
    const auto writeAttributes = [&] {
        for (const auto& a : attributes_) a->Write(out, level + 1);
    };
    switch (kind_) {
    case kXmlNone:
        for (const auto& c : children_) c->Write(out, level + 1);
        break;
    case kXmlDocument:
        // The document itself takes no indentation level, so its children start at the margin.
        for (const auto& c : children_) c->Write(out, 0);
        break;
    case kXmlDeclaration:
        out += "<?" + name_;
        writeAttributes();
        out += "?>\n";
        break;
    case kXmlAttribute:
        out += " " + name_ + "=\"" + value_ + "\"";
        break;
    case kXmlComment:
        out += indent + "<!-- " + value_ + " -->\n";
        break;
    case kXmlTextElement:
        // Kept on one line because the parser does not trim values: a line break added here would
        // become part of the text on the next load.
        out += indent + "<" + name_ + ">" + value_ + "</" + name_ + ">\n";
        break;
    case kXmlElement:
        out += indent + "<" + name_;
        writeAttributes();
        out += ">\n";
        for (const auto& c : children_) c->Write(out, level + 1);
        out += indent + "</" + name_ + ">\n";
        break;
    case kXmlDocType:
        out += indent + "<!" + value_ + ">\n";
        break;
    case kXmlStyleSheet:
        out += indent + "<?" + name_;
        writeAttributes();
        out += "?>\n";
        break;
    default:
        break;
    }
}

// An ampersand that already begins one of the five references is kept, so escaping twice changes
// nothing: "a & b &lt;" becomes "a &amp; b &lt;". Other references, such as numeric ones, have
// their ampersand escaped.
std::string XmlElementInfo::Escape(std::string_view text) {
    std::string ampersands;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            ampersands += text[i];
            continue;
        }
        const size_t semicolon = text.find(';', i);
        bool reference = false;
        if (semicolon != std::string_view::npos) {
            const std::string_view candidate = text.substr(i, semicolon - i + 1);
            for (const Entity& e : kEntities) reference = reference || candidate == e.reference;
        }
        ampersands += reference ? "&" : "&amp;";
    }
    std::string out;
    out.reserve(ampersands.size());
    // A second pass, which leaves ampersands alone so that those written by the first are not
    // escaped again.
    for (char c : ampersands) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string XmlElementInfo::Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const Entity& e : kEntities) {
                if (text.substr(i, e.reference.size()) == e.reference) {
                    out += e.character;
                    // Moving past the whole reference keeps the result from being decoded again:
                    // "&amp;lt;" yields "&lt;", not "<".
                    i += e.reference.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

bool XmlFileInfo::AddValue(XmlFileInfo& document, std::string_view path, const std::string& name, const char* format,
                           ...) {
    va_list args;
    va_start(args, format);
    const std::string text = platform::formatDebugText(format, args);
    va_end(args);
    // The formatted text is escaped, so a value such as "a<b" is stored as text and not read as a
    // tag. The result is false when path names no node, name holds a blank, or the target already
    // has text.
    return document.SetText(path, name, text, true);
}
