// XML tools over a small sign-configuration fixture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/Qn_XMLTools.h"

namespace korvel {
namespace {

// Fixture values are stored hex-escaped: the UID attribute holds "u<1%" and DisplayName holds "Key
// One". Bad, Yes and Minus probe the number and flag parsers. Mixed holds a text run, an empty
// element and a second text run. The second Sign has only an attribute.
const char* const kFixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<Signs>
  <Sign SignNumber="1" UID="u%3C1%25">
    <DisplayName>Key%20One</DisplayName>
    <Demo>true</Demo>
    <Count>12</Count>
    <Bad>12a</Bad>
    <Yes>yes</Yes>
    <Minus>-1</Minus>
    <Mixed>first<b/>second</Mixed>
  </Sign>
  <Sign SignNumber="2"/>
</Signs>)";

// Parses kFixture into a new document, so each test gets its own copy; a parse error would throw
// out of the calling test.
std::unique_ptr<TXMLDocument> Fixture() {
  std::unique_ptr<TXMLDocument> doc;
  XMLLoadFromText(doc, kFixture);
  return doc;
}

// Creates a unique folder under the system temporary directory and removes it, with everything in
// it, when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-xml-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of the writable buffer in place and returns that same
    // buffer on success.
    FPath = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(FPath); }
  // Writes the bytes in binary mode under the folder and returns the full path. No subfolders are
  // created, so name must be a plain file name or point into a folder made beforehand.
  std::string File(const std::string& name, const std::string& content) const {
    std::string path = FPath + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// Each case checks both directions of the %XX escaping. Reserved ASCII characters and control
// characters become uppercase hex, while UTF-8 letters, space, comma and "!" pass through. The
// case then writes the value to an element and an attribute and reloads the document from its
// text.
TEST(XMLTools, ValueEscaping) {
  struct Case {
    std::string value, stored;
  } cases[] = {{"a<b", "a%3Cb"},
               {"100%", "100%25"},
               {"\"'#$&>", "%22%27%23%24%26%3E"},
               {"tab\tline\r\n", "tab%09line%0D%0A"},
               {"привет, world!", "привет, world!"},
               {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(XMLHexEscape(c.value), c.stored);
    EXPECT_EQ(XMLHexUnescape(c.stored), c.value);
    auto doc = NewXMLDocument();
    TDOMNode root = XMLAppendElement(doc.get(), "Root");
    TDOMNode written = XMLWriteValue(root, "Value", c.value);
    ASSERT_TRUE(written);
    // An empty value leaves the element without text (see the empty write in ForcedPaths), so the
    // read falls back to the default.
    EXPECT_EQ(XMLReadValue(root, "Value", "default"), c.value.empty() ? "default" : c.value);
    TDOMNode attr = XMLWriteValue(root, "@attr", c.value);
    ASSERT_TRUE(attr.attribute());
    // The attribute keeps the escaped form, for example "a<b" is stored as "a%3Cb", and an empty
    // value stays empty.
    EXPECT_EQ(std::string(attr.attribute().value()), c.value.empty() ? "" : c.stored);
    // Through text and back.
    std::unique_ptr<TXMLDocument> again;
    XMLLoadFromText(again, XMLDocumentToText(doc.get()));
    // An empty value would read back as the "?" default after reloading, so only non-empty values
    // are checked.
    if (!c.value.empty()) {
      EXPECT_EQ(XMLReadValue(*again, "/Root/Value", "?"), c.value);
    }
  }
  std::string all;
  // Covers every byte value except zero in one string, so the escape round trip is checked for all
  // of them at once.
  for (int i = 1; i < 256; ++i) all.push_back(char(i));
  EXPECT_EQ(XMLHexUnescape(XMLHexEscape(all)), all);

  // Unescaping is lenient. "%%" yields one "%". A "%" not followed by two hex digits ("%4G", "%4",
  // a lone "%") stays literal, and lowercase hex is accepted. Trace of "a%%%3C": "a", then "%%"
  // gives "%", then "%3C" gives "<", so the result is "a%<". In "%%41" the pair is consumed first,
  // leaving "41" literal.
  struct Read {
    std::string stored, value;
  } reads[] = {{"%25word%", "%word%"}, {"%%", "%"}, {"a%%%3C", "a%<"}, {"%4G", "%4G"},
               {"%4", "%4"},           {"%3c", "<"}, {"%", "%"},      {"%%41", "%41"}};
  for (const Read& r : reads) EXPECT_EQ(XMLHexUnescape(r.stored), r.value) << r.stored;
}

TEST(XMLTools, ReadsFromFixture) {
  auto doc = Fixture();
  auto signs = XMLSelectNodes(*doc, "//Sign");
  ASSERT_NE(signs, nullptr);
  ASSERT_EQ(signs->GetCount(), 2);
  TDOMNode sign = signs->GetItem(0);
  // An "@" step reads an attribute of the node itself, here the second Sign.
  EXPECT_EQ(XMLReadValue(signs->GetItem(1), "@SignNumber", ""), "2");

  // Paths are relative to the first Sign. Attribute text is unescaped, and an element with mixed
  // content yields only its first text run. A default used for a present node is unescaped too:
  // "d%25" comes back as "d%" because Mixed/b exists but has no text. Full XPath steps such as
  // ".." and positional predicates are allowed.
  struct Case {
    std::string path, def, value;
  } cases[] = {{"@UID", "-", "u<1%"},           {"@Missing", "dflt", "dflt"}, {"DisplayName", "", "Key One"},
               {"Nothing", "dflt", "dflt"},     {"Mixed", "", "first"},       {"Mixed/b", "d%25", "d%"},
               {"../Sign[2]/@SignNumber", "", "2"}};
  for (const Case& c : cases) EXPECT_EQ(XMLReadValue(sign, c.path, c.def), c.value) << c.path;

  // "true" reads as true and "-1" reads as true. A missing node gives the default, and "yes" does
  // not come out true.
  EXPECT_TRUE(XMLReadBool(sign, "Demo", false));
  EXPECT_TRUE(XMLReadBool(sign, "Missing", true));
  EXPECT_FALSE(XMLReadBool(sign, "Yes", false));
  EXPECT_TRUE(XMLReadBool(sign, "Minus", false));
  EXPECT_EQ(XMLReadInt(sign, "Count", 0), 12);
  // "12a" is rejected as a whole and gives the default 7, not the leading 12.
  EXPECT_EQ(XMLReadInt(sign, "Bad", 7), 7);
  EXPECT_EQ(XMLReadInt(sign, "Missing", -3), -3);

  // XMLFindNode returns the first match. An empty path and a path that matches nothing both give a
  // nil node.
  EXPECT_EQ(XMLFindNode(*doc, "//Sign[@SignNumber='2']"), signs->GetItem(1));
  EXPECT_FALSE(XMLFindNode(*doc, ""));
  EXPECT_FALSE(XMLFindNode(*doc, "//Nope"));
  // A malformed expression and one that does not yield a node set (count()) both throw
  // EXPathException rather than returning null.
  EXPECT_THROW(XMLSelectNodes(*doc, "//Sign["), EXPathException);
  EXPECT_THROW(XMLSelectNodes(*doc, "count(//Sign)"), EXPathException);

  // An empty path lists all children, text nodes included.
  auto mixed = XMLSelectNodes(XMLFindNode(sign, "Mixed"), "");
  // The three children are the "first" text node, the b element and the "second" text node.
  ASSERT_EQ(mixed->GetCount(), 3);
  EXPECT_EQ(mixed->GetItem(0).node().type(), pugi::node_pcdata);
  EXPECT_STREQ(mixed->GetItem(1).node().name(), "b");
}

// Every function accepts a nil node or a null document and returns nil, null, empty text or the
// caller's default instead of failing.
TEST(XMLTools, NilNodesGiveNilOrDefault) {
  TDOMNode nil;
  EXPECT_EQ(XMLSelectNodes(nil, "x"), nullptr);
  EXPECT_FALSE(XMLFindNode(nil, "x"));
  EXPECT_FALSE(XMLGetNode(nil, "x"));
  EXPECT_FALSE(XMLForceNodePath(nil, "a/b", true));
  EXPECT_FALSE(XMLSetAttribute(nil, "a", "b"));
  EXPECT_FALSE(XMLWriteValue(nil, "a", "b"));
  // For a nil node the default comes back as given, still escaped, whereas a present node
  // unescapes it (the Mixed/b case above).
  EXPECT_EQ(XMLReadValue(nil, "a", "%25"), "%25");
  EXPECT_TRUE(XMLReadBool(nil, "a", true));
  EXPECT_EQ(XMLReadInt(nil, "a", 5), 5);
  EXPECT_FALSE(XMLAppendElement(nullptr, "x"));
  EXPECT_EQ(XMLDocumentToText(nullptr), "");
  std::unique_ptr<TXMLDocument> doc = NewXMLDocument();
  // FreeXMLDocument resets the owning pointer; the second call on the now-null pointer must not
  // fail.
  FreeXMLDocument(doc);
  EXPECT_EQ(doc, nullptr);
  FreeXMLDocument(doc);
}

TEST(XMLTools, ForcedPaths) {
  auto doc = NewXMLDocument();
  TDOMNode root = XMLAppendElement(doc.get(), "Config");
  // With reuse false, each step is created: Signs, Sign and the UID attribute. The returned node
  // holds the attribute, not an element.
  TDOMNode uid = XMLForceNodePath(root, "Signs/Sign/@UID", false);
  ASSERT_TRUE(uid.attribute());
  EXPECT_STREQ(uid.attribute().name(), "UID");
  // With reuse true, the existing path is found and the same attribute node is returned, with
  // nothing added.
  EXPECT_EQ(XMLForceNodePath(root, "Signs/Sign/@UID", true), uid);
  // Without reuse every call adds elements.
  XMLForceNodePath(root, "Signs/Sign", false);
  // Even the first step is new without reuse, so Config now has two Signs children.
  EXPECT_EQ(XMLSelectNodes(root, "Signs")->GetCount(), 2);
  // Dot steps lead the lookup of the next step.
  EXPECT_EQ(XMLForceNodePath(XMLFindNode(root, "Signs/Sign"), "../Sign", true), XMLFindNode(root, "Signs/Sign"));

  // XMLSetAttribute stores the value as given, without the %XX escaping that XMLWriteValue applies
  // to "@" paths.
  TDOMNode set = XMLSetAttribute(XMLFindNode(root, "Signs/Sign"), "S", "a<b");
  EXPECT_STREQ(set.attribute().value(), "a<b");
  // Setting an existing attribute name returns that same attribute and overwrites its value.
  EXPECT_EQ(XMLSetAttribute(XMLFindNode(root, "Signs/Sign"), "S", "c"), set);
  EXPECT_STREQ(set.attribute().value(), "c");

  // Writing an empty value to a missing path only makes the path.
  TDOMNode made = XMLWriteValue(root, "Empty/Inner", "");
  ASSERT_TRUE(made);
  EXPECT_FALSE(made.node().first_child());
  // Writing again replaces the first child's text.
  XMLWriteValue(root, "Name", "one");
  XMLWriteValue(root, "Name", "two");
  // Both writes resolve to the one Name element, so the second only replaces its text.
  EXPECT_EQ(XMLSelectNodes(root, "Name")->GetCount(), 1);
  EXPECT_EQ(XMLReadValue(root, "Name", ""), "two");
  // An element renders with its tag and a trailing newline, while an attribute renders as
  // name="value" with no newline.
  EXPECT_EQ(XMLNodeToText(XMLFindNode(root, "Name")), "<Name>two</Name>\n");
  EXPECT_EQ(XMLNodeToText(set), "S=\"c\"");
  const std::string text = XMLDocumentToText(doc.get());
  // rfind at position 0 tests for a prefix: the declaration is written with lowercase "utf-8" and
  // is followed directly by the root element.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Config>", 0), 0u) << text;
}

TEST(XMLTools, Loading) {
  std::unique_ptr<TXMLDocument> doc;
  // The string is already UTF-8 and reads back unchanged, so a declared windows-1251 encoding does
  // not recode a load from text.
  XMLLoadFromText(doc, "<?xml version=\"1.0\" encoding=\"windows-1251\"?><R>Привет</R>");
  EXPECT_EQ(XMLReadValue(*doc, "R", ""), "Привет");

  struct Bad {
    std::string text;
    int32_t line, pos;
  } bads[] = {{"not xml at all", 1, 1}, {"<a>\n<b>\n</a>", 3, 3}, {"", 1, 1}};
  for (const Bad& b : bads) {
    std::unique_ptr<TXMLDocument> kept;
    try {
      XMLLoadFromText(kept, b.text);
      ADD_FAILURE() << "loaded " << b.text;
    } catch (const EXMLParseError& e) {
      // what() carries a fixed source message, while the parser's own text and position come from
      // InnerMessage, Line and LinePos.
      EXPECT_STREQ(e.what(), "Error load from XMLStr");
      EXPECT_STREQ(e.ClassName(), "EXMLParseError");
      EXPECT_FALSE(e.InnerMessage().empty());
      EXPECT_EQ(e.Line(), b.line) << b.text;
      EXPECT_GE(e.LinePos(), 1);
    }
    // A failed load leaves the target pointer null.
    EXPECT_EQ(kept, nullptr);
  }

  TempDir dir;
  const std::string good = dir.File("good.xml", kFixture);
  // The same pointer is reloaded from a file. For files, what() names the path in double quotes.
  XMLLoadFromFile(doc, good);
  EXPECT_EQ(XMLReadValue(*doc, "//Sign/DisplayName", ""), "Key One");
  const std::string bad = dir.File("bad.xml", "<a>\n<b>\n</a>\n");
  try {
    XMLLoadFromFile(doc, bad);
    ADD_FAILURE();
  } catch (const EXMLParseError& e) {
    EXPECT_EQ(std::string(e.what()), "Error load from file \"" + bad + "\"");
    EXPECT_EQ(e.Line(), 3);
  }
  const std::string missing = dir.Path() + "/missing.xml";
  try {
    XMLLoadFromFile(doc, missing);
    ADD_FAILURE();
  } catch (const EXMLParseError& e) {
    EXPECT_EQ(std::string(e.what()), "Error load from file \"" + missing + "\"");
    // A file that cannot be opened has no parse position, so both line and column are 0.
    EXPECT_EQ(e.Line(), 0);
    EXPECT_EQ(e.LinePos(), 0);
  }
}

// Elements nest 256 levels deep at most, the root being level 1, from a text or a file;
// a deeper one is refused where it starts, before anything is written back from it.
TEST(XMLTools, NestingDepth) {
  // Builds Levels nested "<e>" elements around Inner, all on one line unless Inner holds line
  // breaks.
  auto nested = [](int Levels, const std::string& Inner) {
    std::string text;
    for (int i = 0; i < Levels; ++i) text += "<e>";
    text += Inner;
    for (int i = 0; i < Levels; ++i) text += "</e>";
    return text;
  };
  struct Case {
    const char* Name;
    std::string Text;
    int32_t Line, Pos;  // 0: loaded
  } const cases[] = {
      {"256 levels", nested(256, ""), 0, 0},
      {"256 levels holding text, a comment and an attribute-only leaf", nested(255, "<l a='1'>t<!--c--></l>"), 0, 0},
      {"257 levels", nested(257, ""), 1, 256 * 3 + 1},
      {"an empty element at level 257", nested(256, "<x/>"), 1, 256 * 3 + 1},
      {"a deep branch after a shallow one", "<r>\n<a/>\n" + nested(255, "\n <deep/>") + "</r>", 4, 2},
      {"20000 levels", nested(20000, "x"), 1, 256 * 3 + 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir.File("nested.xml", c.Text);
    // Loading from text and from the same bytes in a file must agree, both on success and on the
    // reported position.
    for (bool fromFile : {false, true}) {
      std::unique_ptr<TXMLDocument> doc;
      try {
        if (fromFile)
          XMLLoadFromFile(doc, file);
        else
          XMLLoadFromText(doc, c.Text);
        EXPECT_EQ(c.Line, 0) << "loaded";
        ASSERT_NE(doc, nullptr);
        // Only the loaded case that contains the l leaf reads "t", showing that the comment and
        // the attribute do not disturb its text.
        EXPECT_EQ(XMLReadValue(*doc, "//l", "?"), c.Line == 0 && c.Text.find("<l") != std::string::npos ? "t" : "?");
      } catch (const EXMLParseError& e) {
        EXPECT_EQ(e.InnerMessage(), "Elements nested deeper than 256 levels");
        EXPECT_EQ(e.Line(), c.Line);
        EXPECT_EQ(e.LinePos(), c.Pos);
        EXPECT_EQ(doc, nullptr);
      }
    }
  }
  // At the deepest level allowed the text written back holds 255 levels of indentation.
  std::unique_ptr<TXMLDocument> doc;
  XMLLoadFromText(doc, nested(256, ""));
  const std::string text = XMLNodeToText(doc->document_element());
  EXPECT_NE(text.find("\n" + std::string(2 * 255, ' ') + "<e />\n"), std::string::npos);
  // Levels 0 to 254 write "<e>" and "</e>" lines at 2k blanks, level 255 one "<e />".
  EXPECT_EQ(text.size(), 132351u);
}

// XMLEscapeText writes tab, line feed and 0x1F as decimal character references, and writes quote,
// apostrophe, ampersand and angle brackets as named entities. The bytes 0x01 and 0x08 and UTF-8
// letters pass through unchanged.
TEST(XMLTools, EntityEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {{"a\tb\"c&d", "a&#9;b&quot;c&amp;d"},
               {"'<>'", "&apos;&lt;&gt;&apos;"},
               {"line\nend\x1f", "line&#10;end&#31;"},
               {std::string("\x01\x08 ok", 5), std::string("\x01\x08 ok", 5)},
               {"", ""},
               {"Привет", "Привет"}};
  for (const Case& c : cases) EXPECT_EQ(XMLEscapeText(c.in), c.out);
}

TEST(XMLTools, BrowserExtensions) {
  TempDir dir;
  // Pointing HOME and APPDATA into the temporary folder limits the scan to the profiles made
  // below; setenv changes the whole process's environment and the test does not restore it.
  setenv("HOME", (dir.Path() + "/home").c_str(), 1);
  setenv("APPDATA", (dir.Path() + "/config").c_str(), 1);
  auto doc = NewXMLDocument();
  TDOMNode root = XMLAppendElement(doc.get(), "BrowserExtensions");
  // No browser: nothing is added.
  BrowserExtensionsToXML(root);
  // With no profiles found, the node gets no children at all, not even an empty browser element.
  EXPECT_FALSE(root.node().first_child());

  std::filesystem::create_directories(dir.Path() + "/home/.mozilla/firefox/p1.default");
  // A Firefox profile folder's addons.json lists each extension's name and version in an addons
  // array.
  dir.File("home/.mozilla/firefox/p1.default/addons.json",
           R"({"addons":[{"name":"uBlock","version":"1.5"},{"name":"Dark","version":"2"}]})");
  std::filesystem::create_directories(dir.Path() + "/config/google-chrome/Default/Extensions/abc/3.1_0");
  // Chrome keeps one manifest.json per extension, under Extensions, then the extension's folder,
  // then its version folder.
  dir.File("config/google-chrome/Default/Extensions/abc/3.1_0/manifest.json", R"({"name":"Docs","version":"3.1"})");
  // Chromium's extensions are reported with Chrome's.
  std::filesystem::create_directories(dir.Path() + "/config/chromium/Default/Extensions/def/0.9_0");
  dir.File("config/chromium/Default/Extensions/def/0.9_0/manifest.json", R"({"name":"Wallet","version":"0.9"})");
  BrowserExtensionsToXML(root);
  // Firefox comes before Chrome, extensions keep their listed order, and Chromium's Wallet is
  // merged under the Chrome element.
  EXPECT_EQ(XMLNodeToText(root),
            "<BrowserExtensions>\n"
            "  <browser name=\"Firefox\">\n"
            "    <extension name=\"uBlock\" version=\"1.5\" />\n"
            "    <extension name=\"Dark\" version=\"2\" />\n"
            "  </browser>\n"
            "  <browser name=\"Chrome\">\n"
            "    <extension name=\"Docs\" version=\"3.1\" />\n"
            "    <extension name=\"Wallet\" version=\"0.9\" />\n"
            "  </browser>\n"
            "</BrowserExtensions>\n");
  // A nil node must be accepted without failing.
  BrowserExtensionsToXML(TDOMNode());
}

}  // namespace
}  // namespace korvel
