/*
 * Loads XML into pugixml documents, reads and writes values by XPath, and turns documents and
 * nodes back into indented text. XMLLoadFromFile and XMLLoadFromText both go through Parse, which
 * refuses both malformed text and over-deep nesting with a line and position. XMLWriteValue finds
 * its target or builds the path with XMLForceNodePath, then stores the value '%'-escaped;
 * XMLReadValue unescapes what it finds, and XMLReadBool and XMLReadInt build on it. Text output is
 * measured first and then written at that size.
 */
#include "common/Qn_XMLTools.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/Qn_Strings.h"
#include "common/Qn_SysTools.h"

namespace korvel {

namespace {

// '%' is itself in the escape set, so a literal '%' in a value is escaped too and unescaping gives
// back the original text.
constexpr char kEscapeChar = '%';

// The characters that values in the program's XML carry escaped: codes 0 to 31 and
// '"', '\'', '#', '$', '%', '&', '<', '>'.
const std::string& XMLEscapeSet() {
  // Built once, on the first call, and shared by every later call.
  static const std::string set = [] {
    std::string s;
    for (int c = 0; c < 32; ++c) s.push_back(char(c));
    // 32 control codes followed by 8 punctuation characters, 40 characters in all.
    return s + "\"'#$%&<>";
  }();
  return set;
}

// pugixml reports an error offset; the reader's errors carry a line and a position.
void LineAndPos(const std::string& text, ptrdiff_t offset, int32_t& line, int32_t& pos) {
  // The offset is clamped to [0, text size], so a negative or past-the-end offset never reads
  // outside the text.
  size_t end = std::min(text.size(), static_cast<size_t>(std::max<ptrdiff_t>(offset, 0)));
  line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < end; ++i)
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  pos = static_cast<int32_t>(end - lineStart) + 1;
}

// Comments are kept as nodes, so they survive a load followed by a write.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_comments;

// The deepest nesting of elements a document may have, the root element being level 1.
// Deeper documents are refused as unreadable: nothing the program reads nests a tenth as
// deep, and each level costs every line below it two more blanks of indentation when the
// document is written back, so a few kilobytes nested deep would write gigabytes. 256 is
// the common parsers' default (MSXML 6.0 and XmlLite, MaxElementDepth).
constexpr unsigned kMaxElementDepth = 256;

// The first element nested deeper than kMaxElementDepth, or nil.
pugi::xml_node TooDeepElement(const TXMLDocument& doc) {
  struct TFinder : pugi::xml_tree_walker {
    pugi::xml_node Found;
    bool for_each(pugi::xml_node& Node) override {
      // The document's own children are at depth 0.
      if (Node.type() == pugi::node_element && unsigned(depth()) >= kMaxElementDepth) {
        Found = Node;
        // Returning false stops the walk at the first element that is too deep. Depth 256 here is
        // the 257th level.
        return false;
      }
      return true;
    }
  } finder;
  // traverse is not const, but this walker only reads the tree.
  const_cast<TXMLDocument&>(doc).traverse(finder);
  return finder.Found;
}

// Parses the bytes into a new document or raises EXMLParseError with the given message.
std::unique_ptr<TXMLDocument> Parse(const std::string& bytes, pugi::xml_encoding encoding,
                                    const std::string& message) {
  auto doc = std::make_unique<TXMLDocument>();
  pugi::xml_parse_result result = doc->load_buffer(bytes.data(), bytes.size(), kParseOptions, encoding);
  int32_t line = 0, pos = 0;
  // On success line and pos stay 0. On failure they come from the parser's byte offset into these
  // bytes.
  if (!result) {
    LineAndPos(bytes, result.offset, line, pos);
    throw EXMLParseError(message, result.description(), line, pos);
  }
  if (pugi::xml_node deep = TooDeepElement(*doc)) {
    // The element's place in the text the reader was given (UTF-8 texts are read where
    // they lie; a converted file's place is approximate). The '<' is one before the name.
    const ptrdiff_t at = deep.offset_debug();
    // Steps back one byte to point at the '<'. An offset of 0 or less is clamped to the start.
    LineAndPos(bytes, at > 0 ? at - 1 : 0, line, pos);
    throw EXMLParseError(message,
                         "Elements nested deeper than " + std::to_string(kMaxElementDepth) + " levels", line, pos);
  }
  return doc;
}

// Counts what the XML writer writes, so the text can be made at its size at once.
struct TSizeWriter : pugi::xml_writer {
  size_t Size = 0;
  // Only counts bytes and keeps nothing, so the measuring pass costs no memory.
  void write(const void*, size_t Size_) override { Size += Size_; }
};

struct TTextWriter : pugi::xml_writer {
  std::string& Text;
  explicit TTextWriter(std::string& Text_) : Text(Text_) {}
  void write(const void* Data, size_t Size) override { Text.append(static_cast<const char*>(Data), Size); }
};

// The node written with two blanks of indentation a level, after the prefix: measured
// first and then written into text of that size, since indentation can make the text many
// times its document's size and a growing stream would hold it up to three times over.
// Nothing is written when Admit refuses the size.
bool WriteIndented(const std::string& Prefix, const std::function<void(pugi::xml_writer&)>& Print,
                   const std::function<bool(size_t)>& Admit, std::string& Text) {
  // Text is cleared first, so a refused size leaves it empty. Print runs twice and must produce
  // the same bytes both times.
  Text.clear();
  TSizeWriter size;
  Print(size);
  // Admit sees the full size including the prefix; a null Admit admits any size.
  if (Admit && !Admit(Prefix.size() + size.Size)) return false;
  Text.reserve(Prefix.size() + size.Size);
  Text += Prefix;
  TTextWriter writer(Text);
  Print(writer);
  return true;
}

// A reference to an attribute is refused before the node kind is checked.
bool IsElement(const TDOMNode& n) { return !n.attribute() && n.node().type() == pugi::node_element; }

// "//a/b//" gives "a/b"; text made only of slashes gives an empty string.
std::string TrimSlashes(const std::string& s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

// Value is left untouched when this answers false: for empty text, a lone sign or any non-digit.
bool TryParseInt(const std::string& s, int32_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // Accumulating in 64 bits and stopping just past INT32_MAX + 1 keeps long digit strings from
    // overflowing. The +1 lets "-2147483648" through, while "2147483648" is refused below.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// Only ASCII letters are changed.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

}  // namespace

std::string XMLHexEscape(const std::string& Text) { return EscapeText(Text, XMLEscapeSet(), kEscapeChar); }

std::string XMLHexUnescape(const std::string& Text) { return UnescapeText(Text, kEscapeChar, 1); }

std::unique_ptr<TXMLDocument> NewXMLDocument() { return std::make_unique<TXMLDocument>(); }

void FreeXMLDocument(std::unique_ptr<TXMLDocument>& Doc) { Doc.reset(); }

TDOMNode XMLAppendElement(TXMLDocument* Doc, const std::string& Name) {
  if (Doc == nullptr) return {};
  return Doc->append_child(Name.c_str());
}

std::unique_ptr<TDOMNodeRefList> XMLSelectNodes(const TDOMNode& Node, const std::string& Path) {
  // An empty Path lists the node's direct children; an attribute has none. XPath errors from
  // pugixml are raised as EXPathException.
  if (!Node) return nullptr;
  auto list = std::make_unique<TDOMNodeRefList>();
  if (Path.empty()) {
    if (!Node.attribute())
      for (pugi::xml_node child : Node.node().children()) list->Add(child);
    return list;
  }
  try {
    pugi::xpath_query query(Path.c_str());
    pugi::xpath_node_set set = query.evaluate_node_set(Node);
    // Puts the results in document order.
    set.sort();
    for (const pugi::xpath_node& n : set) list->Add(n);
  } catch (const pugi::xpath_exception& e) {
    throw EXPathException(e.what());
  }
  return list;
}

TDOMNode XMLFindNode(const TDOMNode& Node, const std::string& Path) {
  if (!Node || Path.empty()) return {};
  try {
    pugi::xpath_query query(Path.c_str());
    // The first match in document order, or an empty node when nothing matches.
    return query.evaluate_node_set(Node).first();
  } catch (const pugi::xpath_exception& e) {
    throw EXPathException(e.what());
  }
}

TDOMNode XMLGetNode(const TDOMNode& Node, const std::string& Path) {
  if (!Node) return {};
  return XMLFindNode(Node, Path);
}

// Path is split at '/'. For example "a/./@b" finds or appends element a, then finds "./@b" under
// it or appends attribute b. An empty Path answers Node itself.
TDOMNode XMLForceNodePath(const TDOMNode& Node, const std::string& Path, bool UseExisting) {
  if (!Node) return {};
  TDOMNode current = Node;
  std::string prefix;
  size_t start = 0;
  while (start <= Path.size()) {
    size_t slash = Path.find('/', start);
    std::string step = Path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? Path.size() + 1 : slash + 1;
    // Steps that are empty or begin with '.', such as "." and "..", only change how the next step
    // is looked up; any node that step creates goes under current.
    if (step.empty() || step[0] == '.') {
      // Empty and dot steps create nothing; they lead the next step's lookup.
      prefix += step + "/";
      continue;
    }
    TDOMNode next;
    if (UseExisting) next = XMLFindNode(current, prefix + step);
    if (!next) {
      // An attribute cannot hold children, so the whole path fails here. Nodes created by earlier
      // steps stay in the document.
      if (current.attribute()) return {};
      pugi::xml_node parent = current.node();
      if (step[0] == '@') {
        pugi::xml_attribute attr = parent.append_attribute(step.substr(1).c_str());
        next = attr ? TDOMNode(attr, parent) : TDOMNode();
      } else {
        next = parent.append_child(TrimSlashes(step).c_str());
      }
      if (!next) return {};
    }
    current = next;
    // The prefix applies only to the step right after it.
    prefix.clear();
  }
  return current;
}

TDOMNode XMLSetAttribute(const TDOMNode& Element, const std::string& Name, const std::string& Value) {
  // An existing attribute is overwritten rather than duplicated. Unlike XMLWriteValue, the value
  // is stored without '%' escaping.
  if (!IsElement(Element)) return {};
  pugi::xml_node element = Element.node();
  pugi::xml_attribute attr = element.attribute(Name.c_str());
  if (!attr) attr = element.append_attribute(Name.c_str());
  attr.set_value(Value.c_str());
  return TDOMNode(attr, element);
}

TDOMNode XMLWriteValue(const TDOMNode& Node, const std::string& Path, const std::string& Value) {
  if (!Node) return {};
  TDOMNode target = Node;
  if (!Path.empty()) {
    target = XMLFindNode(Node, Path);
    if (!target) {
      target = XMLForceNodePath(Node, Path, true);
      // A node created just now is left without a value when Value is empty. An existing target is
      // always written, even with an empty value.
      if (!target || Value.empty()) return target;
    }
  }
  const std::string escaped = XMLHexEscape(Value);
  if (target.attribute()) {
    target.attribute().set_value(escaped.c_str());
  } else if (target.node().type() == pugi::node_element) {
    pugi::xml_node element = target.node();
    // Replaces the value of the element's first child, whatever its kind; an element with no
    // children gets a new text child.
    if (element.first_child()) element.first_child().set_value(escaped.c_str());
    else element.append_child(pugi::node_pcdata).set_value(escaped.c_str());
  } else {
    target.node().set_value(escaped.c_str());
  }
  return target;
}

std::string XMLReadValue(const TDOMNode& Node, const std::string& Path, const std::string& Default) {
  if (!Node) return Default;
  TDOMNode found;
  if (Path.empty()) {
    found = Node;
  } else if (Path[0] == '@' && !Node.attribute() && Node.node().first_attribute()) {
    pugi::xml_attribute attr = Node.node().attribute(Path.substr(1).c_str());
    if (attr) found = TDOMNode(attr, Node.node());
  } else {
    found = XMLFindNode(Node, Path);
  }
  if (!found) return Default;
  // An element with no children keeps Default. Default is unescaped too, like any value found.
  std::string result = Default;
  if (found.attribute()) {
    result = found.attribute().value();
  } else if (found.node().type() == pugi::node_element) {
    if (pugi::xml_node child = found.node().first_child()) result = child.value();
  } else {
    result = found.node().value();
  }
  return XMLHexUnescape(result);
}

bool XMLReadBool(const TDOMNode& Node, const std::string& Path, bool Default) {
  const std::string text = XMLReadValue(Node, Path, Default ? "TRUE" : "FALSE");
  const std::string upper = Upper(text);
  // Case is ignored only for TRUE and FALSE. "1" and "-1" count as true and "0" as false; any
  // other text answers Default.
  if (upper == "TRUE" || text == "1" || text == "-1") return true;
  if (upper == "FALSE" || text == "0") return false;
  return Default;
}

int32_t XMLReadInt(const TDOMNode& Node, const std::string& Path, int32_t Default) {
  int32_t value = Default;
  // Text that does not parse or is out of range, such as "12x", answers Default.
  return TryParseInt(XMLReadValue(Node, Path, std::to_string(Default)), value) ? value : Default;
}

void XMLLoadFromFile(std::unique_ptr<TXMLDocument>& Doc, const std::string& FileName) {
  const std::string message = "Error load from file \"" + FileName + "\"";
  std::ifstream in(FileName, std::ios::binary);
  // Line and position are 0 because nothing was parsed.
  if (!in) throw EXMLParseError(message, "Unable to open file: " + std::string(std::strerror(errno)), 0, 0);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw EXMLParseError(message, "Unable to read file", 0, 0);
  // The encoding is detected from the bytes. Parse raises before the assignment, so on an error
  // Doc keeps its previous document.
  Doc = Parse(bytes.str(), pugi::encoding_auto, message);
}

void XMLLoadFromText(std::unique_ptr<TXMLDocument>& Doc, const std::string& Text) {
  // The program's texts are UTF-8 whatever an old declaration says.
  static const std::string kCp1251 = " encoding=\"windows-1251\"";
  // Only this exact spelling, with the leading blank and double quotes, is removed; the text is
  // copied only when it is found.
  const size_t at = Text.find(kCp1251);
  if (at == std::string::npos) {
    Doc = Parse(Text, pugi::encoding_utf8, "Error load from XMLStr");
    return;
  }
  std::string text = Text;
  text.erase(at, kCp1251.size());
  Doc = Parse(text, pugi::encoding_utf8, "Error load from XMLStr");
}

std::string XMLDocumentToText(const TXMLDocument* Doc) {
  if (Doc == nullptr) return {};
  bool hasDeclaration = false;
  for (pugi::xml_node child : Doc->children())
    if (child.type() == pugi::node_declaration) hasDeclaration = true;
  std::string text;
  // kDeclaration is added only when the document has no declaration of its own.
  WriteIndented(
      hasDeclaration ? std::string() : std::string(kDeclaration),
      [Doc](pugi::xml_writer& Writer) {
        Doc->save(Writer, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
      },
      {}, text);
  return text;
}

std::string XMLNodeToText(const TDOMNode& Node) {
  std::string text;
  XMLNodeToText(Node, text, {});
  return text;
}

bool XMLNodeToText(const TDOMNode& Node, std::string& Text, const std::function<bool(size_t Size)>& Admit) {
  // A null node gives empty text and counts as written.
  if (!Node) {
    Text.clear();
    return true;
  }
  if (pugi::xml_attribute attr = Node.attribute()) {
    // An attribute is its one line, name="value", as the writer escapes it.
    pugi::xml_document tmp;
    tmp.append_child("a").append_attribute(attr.name()).set_value(attr.value());
    std::ostringstream out;
    tmp.first_child().print(out, "", pugi::format_raw);
    const std::string s = out.str();  // <a name="value"/>
    // For name x and value 1, s is `<a x="1"/>`: from is 3 and to is 7, giving `x="1"`, 5
    // characters, with the value escaped by pugixml's writer.
    const size_t from = s.find(' ') + 1, to = s.rfind('"');
    if (Admit && !Admit(to + 1 - from)) {
      Text.clear();
      return false;
    }
    Text = s.substr(from, to + 1 - from);
    return true;
  }
  const pugi::xml_node node = Node.node();
  // Only a whole document gets the declaration prefix.
  return WriteIndented(node.type() == pugi::node_document ? std::string(kDeclaration) : std::string(),
                       [node](pugi::xml_writer& Writer) { node.print(Writer, "  ", pugi::format_indent); }, Admit,
                       Text);
}

std::string XMLEscapeText(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() + 512);
  for (unsigned char c : Text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // Codes 9 to 31 become decimal references, so a tab becomes "&#9;". Codes 0 to 8 and bytes
        // from 128 up are copied as they are.
        if (c >= 9 && c <= 31) out += "&#" + std::to_string(c) + ";";
        else out.push_back(char(c));
    }
  }
  return out;
}

void BrowserExtensionsToXML(const TDOMNode& Parent) {
  // Nothing is added under a non-element, and a browser with no extensions gets no element.
  if (!IsElement(Parent)) return;
  for (const TBrowserExtensionFolder& browser : BrowserExtensionFolders()) {
    std::vector<std::string> extensions;
    ListBrowserExtensions(browser.FolderTemplate, extensions, browser.AddOns);
    if (browser.OtherFolderTemplate) {
      std::vector<std::string> more;
      ListBrowserExtensions(browser.OtherFolderTemplate, more, browser.AddOns);
      // The second folder's entries follow the first folder's under the same browser element.
      extensions.insert(extensions.end(), more.begin(), more.end());
    }
    if (extensions.empty()) continue;
    pugi::xml_node element = Parent.node().append_child("browser");
    element.append_attribute("name").set_value(browser.BrowserName);
    for (const std::string& line : extensions) {
      // A line without '=' becomes the name as a whole, with an empty version.
      const size_t eq = line.find('=');
      pugi::xml_node extension = element.append_child("extension");
      extension.append_attribute("name").set_value(line.substr(0, eq).c_str());
      extension.append_attribute("version").set_value(eq == std::string::npos ? "" : line.substr(eq + 1).c_str());
    }
  }
}

}  // namespace korvel
