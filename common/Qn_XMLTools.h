#pragma once
// The program's one way to read and write XML: nil-safe helpers over the pugixml DOM and
// its XPath 1.0 evaluator. Values written with XMLWriteValue and read with XMLReadValue
// carry an escaping of their own: characters below 32, '"', '\'', '#', '$', '%', '&',
// '<' and '>' are stored as "%" and two upper-case hexadecimal digits.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "platform/Exceptions.h"

namespace korvel {

using TXMLDocument = pugi::xml_document;
// A node reference: an element, text or other node, or an attribute together with its
// element. A default-constructed TDOMNode is nil. Documents and elements convert to it.
using TDOMNode = pugi::xpath_node;

// A list of node references; freeing it does not free the nodes.
class TDOMNodeRefList {
 public:
  TDOMNode GetItem(int32_t Index) const { return FItems.at(static_cast<size_t>(Index)); }
  int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
  void Add(const TDOMNode& Node) { FItems.push_back(Node); }

 private:
  std::vector<TDOMNode> FItems;
};

// A document that could not be loaded: the message, the failure underneath and, for
// the reader's own errors, its line and position in the line (else 0 and 0).
class EXMLParseError : public Exception {
 public:
  EXMLParseError(std::string Message, std::string InnerMessage, int32_t Line, int32_t LinePos)
      : Exception(std::move(Message)), FInnerMessage(std::move(InnerMessage)), FLine(Line), FLinePos(LinePos) {}
  const char* ClassName() const override { return "EXMLParseError"; }
  const std::string& InnerMessage() const { return FInnerMessage; }
  int32_t Line() const { return FLine; }
  int32_t LinePos() const { return FLinePos; }

 private:
  std::string FInnerMessage;
  int32_t FLine;
  int32_t FLinePos;
};

// A path that is not valid XPath, or whose result is not a node set.
KORVEL_DECLARE_EXCEPTION(EXPathException, Exception);

std::unique_ptr<TXMLDocument> NewXMLDocument();
void FreeXMLDocument(std::unique_ptr<TXMLDocument>& Doc);
// Appends an element to the document (its root element); nil for a nil document.
TDOMNode XMLAppendElement(TXMLDocument* Doc, const std::string& Name);

// The nodes the path selects from Node, in document order; for an empty path all child
// nodes. nullptr for a nil node. Raises EXPathException for a bad path.
std::unique_ptr<TDOMNodeRefList> XMLSelectNodes(const TDOMNode& Node, const std::string& Path);
// The first node the path selects; nil when none, or for a nil node or an empty path.
TDOMNode XMLFindNode(const TDOMNode& Node, const std::string& Path);
TDOMNode XMLGetNode(const TDOMNode& Node, const std::string& Path);
// The last node of a path of element names and "@attribute" steps, created where
// missing; with UseExisting the first matching node of every step is reused.
TDOMNode XMLForceNodePath(const TDOMNode& Node, const std::string& Path, bool UseExisting);
// Sets an attribute (not escaped) and returns it; nil for a nil element.
TDOMNode XMLSetAttribute(const TDOMNode& Element, const std::string& Name, const std::string& Value);

// Writes the escaped value at the path (created when missing) and returns that node.
TDOMNode XMLWriteValue(const TDOMNode& Node, const std::string& Path, const std::string& Value);
// The unescaped value at the path (an element's first child), or the default.
std::string XMLReadValue(const TDOMNode& Node, const std::string& Path, const std::string& Default);
bool XMLReadBool(const TDOMNode& Node, const std::string& Path, bool Default);
int32_t XMLReadInt(const TDOMNode& Node, const std::string& Path, int32_t Default);

// Load a new document into Doc; raise EXMLParseError and leave Doc empty on failure.
void XMLLoadFromFile(std::unique_ptr<TXMLDocument>& Doc, const std::string& FileName);
void XMLLoadFromText(std::unique_ptr<TXMLDocument>& Doc, const std::string& Text);
std::string XMLDocumentToText(const TXMLDocument* Doc);
std::string XMLNodeToText(const TDOMNode& Node);
// The same text, written only when Admit takes its size first (the size is measured
// without writing it); false, leaving Text empty, when Admit refuses.
bool XMLNodeToText(const TDOMNode& Node, std::string& Text, const std::function<bool(size_t Size)>& Admit);

// Entity escaping for texts put into XML by hand: &quot; &amp; &apos; &lt; &gt; and
// "&#" + code + ";" for the codes 9 to 31.
std::string XMLEscapeText(const std::string& Text);

// Appends one "browser" element (attribute "name") per browser with installed
// extensions, each holding "extension" elements with "name" and "version" attributes.
void BrowserExtensionsToXML(const TDOMNode& Parent);

// The value escaping of XMLWriteValue and its reverse (which also reads "%%" as "%").
std::string XMLHexEscape(const std::string& Text);
std::string XMLHexUnescape(const std::string& Text);

}  // namespace korvel
