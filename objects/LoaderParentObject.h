#pragma once
// The base of every object configured from an XML document handed over as text, as a file
// name or as a URL: loads the document, selects the configuration's root node and hands it
// to the descendant's parser, skipping a source that has not changed.
#include <functional>
#include <memory>
#include <string>

#include "common/Qn_XMLTools.h"
#include "objects/ParentObject.h"

namespace korvel {

KORVEL_DECLARE_PLUGIN_EXCEPTION(ELoaderException, EZivadPluginException);

// How a source name is reached.
enum TLoaderSourceKind { lskFile = 0, lskInetURL = 1, lskFileURL = 2, lskUnknown = 3 };
// "File", "InetURL", "FileURL", "Unknown".
std::string LoaderSourceKindName(TLoaderSourceKind Kind);
// A file of that name first, then the scheme (HTTP:, HTTPS:, FTP: / FILE:, any case).
TLoaderSourceKind GetLoaderSourceKind(const std::string& Source);

// Whether a page may have a local file read as a source: only a file inside the program's
// own folder tree or its configuration folder, after links and ".." are resolved.
bool IsPermittedLocalSource(const std::string& FileName);
// The local path a file: URL names.
std::string LoaderFileURLPath(const std::string& URL);

// The time-out of one URL fetch, for connecting and for the whole transfer; 90 s by default.
void SetLoaderURLTimeout(int32_t Milliseconds);
int32_t GetLoaderURLTimeout();

// The most bytes one URL fetch takes, from every source (http, https, ftp, file); a larger
// answer fails the fetch.
inline constexpr int64_t cLoaderURLSizeLimit = 4 * 1024 * 1024;

// The most a parsed document keeps per byte of its text, among the data live objects
// keep: its nodes (64 bytes for an element of four, "<a/>") and its text; the indented text
// a loader keeps takes room of its own at its measured size.
inline constexpr uint64_t cLoaderDocumentFactor = 24;

// GET of the URL (http, https, ftp or file) with the loader's time-out and size limit; true
// and Data filled when a transfer took place, whatever the status of an HTTP answer; else
// false and Error says why.
bool FetchLoaderURL(const std::string& URL, std::string& Data, std::string& Error);

class TLoaderParserObject : public TErrorsParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TLoaderParserObject(TComponent* AOwner);
  ~TLoaderParserObject() override;

  // XML text when Text contains "<", else a file name or URL.
  void SetConfig(const std::string& Text);
  void SetConfigString(const std::string& Value);
  virtual void SetURL(const std::string& URL);
  virtual void LoadFile(const std::string& FileName);
  // The descendant's parser of the configuration's root node.
  virtual void ParseDocument(const TDOMNode& Node);
  virtual void ClearLoadedData();
  virtual void LoadFromURL(TComponent* Control, const std::string& URL);
  // Sets Loader's configuration for a page's property of this object (SetConfig, or
  // SetConfigString when AsText): a load that the loader refuses or that fails leaves its
  // error as this object's last error too, where the page reads it; a load that succeeds
  // leaves this object's last error as it was.
  void LoadConfigOf(TLoaderParserObject& Loader, const std::string& Value, bool AsText = false);
  void DoError(const std::string& Text) override;
  // Inherited, the loaded text and the parsed document (its text once, and its nodes and
  // attributes at the size the XML reader gives each on a 64-bit system).
  uint64_t SettleKeptData() override;

  std::string GetSourceName() const;
  // The source name's length in a command's reply (JSON-escaped), without a copy of it.
  uint64_t SourceNameReplyLength() const;
  std::string GetLoadedText() const;
  // The loaded text's length in a command's reply (JSON-escaped), without a copy of it.
  uint64_t LoadedTextReplyLength() const;
  TXMLDocument* Document() const { return FDocument.get(); }

  bool ClearOnError = true;
  bool SkipUnchanged = true;
  // Path of the root node; empty: the document element.
  std::string RootPath;
  // When set, replaces ParseDocument.
  std::function<void(const TDOMNode& Node)> OnParse;

 private:
  void InternalLoadURL(TComponent* Control, const std::string& URL);
  void ProcessRootNode();

  std::unique_ptr<TXMLDocument> FDocument;
  mutable std::recursive_mutex FDataLock;
  std::string FSourceName;
  std::string FLoadedText;
};

}  // namespace korvel
