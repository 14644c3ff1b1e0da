/*
 * Loads an XML configuration for a loader object from text, a local file or a URL, and hands the
 * selected root node to the parser. SetConfig, SetURL and LoadFromURL lead to SetConfigString or
 * InternalLoadURL. InternalLoadURL classifies the source, checks local paths against the program's
 * folders or downloads to a temporary file, then calls LoadFile, which reserves room among kept
 * data and parses. ProcessRootNode selects the node, renders its indented text under a second
 * reservation and calls OnParse or ParseDocument. The recursive FDataLock guards the document,
 * source name and loaded text across these nested calls.
 */
#include "objects/LoaderParentObject.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Qn_FileUtils.h"
#include "common/Qn_JSONUtils.h"
#include "common/Qn_Strings.h"
#include "common/Qn_SysTools.h"
#include "objects/QnPluginLogerBase.h"
#include "objects/U_HostIntf_Objects.h"
#include "platform/Paths.h"

namespace korvel {

namespace {

KORVEL_DECLARE_EXCEPTION(EAbstractError, Exception);

// Atomic so SetLoaderURLTimeout can change it while fetches run; each fetch reads it once, at its
// start.
std::atomic<int32_t> gURLTimeout{90000};

bool IsExistingFile(const std::string& name) {
  struct stat st {};
  // Only a regular file counts; an empty name is refused before stat is called.
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HasScheme(const std::string& text, const char* scheme) {
  const std::string prefix = std::string(scheme) + ":";
  return text.size() >= prefix.size() && SameName(std::string_view(text).substr(0, prefix.size()), prefix);
}

// Where a fetch writes: a file or a text; the size limit is kept here, since a server need
// not announce the size of what it sends.
struct TFetchSink {
  std::FILE* File = nullptr;
  std::string* Data = nullptr;
  int64_t Size = 0;
  bool TooLarge = false;
};

size_t WriteChunk(char* data, size_t size, size_t count, void* sinkPtr) {
  auto* sink = static_cast<TFetchSink*>(sinkPtr);
  const size_t n = size * count;
  // The limit is checked before anything is stored, so a chunk that would cross 4 MiB is dropped
  // whole. Returning 0 makes curl abort with a write error, and TooLarge lets Fetch name the size
  // as the cause.
  if (sink->Size + static_cast<int64_t>(n) > cLoaderURLSizeLimit) {
    sink->TooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  sink->Size += static_cast<int64_t>(n);
  // A short fwrite count also aborts the transfer.
  if (sink->File) return std::fwrite(data, 1, n, sink->File);
  sink->Data->append(data, n);
  return n;
}

bool Fetch(const std::string& url, TFetchSink& sink, std::string& error) {
  static std::once_flag curlInit;
  // curl_global_init runs once per process, guarded by call_once against concurrent first fetches.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "the transfer could not be prepared";
    return false;
  }
  const long timeout = gURLTimeout.load();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only these four schemes are accepted; a URL with any other scheme fails the transfer.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp,file");
  // Keeps curl from using signals for its time-outs, since fetches may run on any thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
  // This stops early when a server announces an oversized body; WriteChunk enforces the same cap
  // when it does not.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cLoaderURLSizeLimit));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteChunk);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return true;
  // Both ways of exceeding the cap report the same size message; any other failure reports curl's
  // own text.
  error = sink.TooLarge || rc == CURLE_FILESIZE_EXCEEDED
              ? "larger than " + std::to_string(cLoaderURLSizeLimit) + " bytes"
              : std::string(curl_easy_strerror(rc));
  return false;
}

// GET of the URL into the file (truncated first); true when a transfer took place,
// whatever the status of an HTTP answer.
bool FetchURLToFile(const std::string& url, const std::string& fileName, std::string& error) {
  std::FILE* out = std::fopen(fileName.c_str(), "wb");
  if (!out) {
    error = "the download file cannot be made";
    return false;
  }
  TFetchSink sink;
  sink.File = out;
  bool ok = Fetch(url, sink, error);
  // A close failure only replaces the result of a successful fetch, so a fetch's own error text is
  // kept.
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    error = "the download file cannot be written";
  }
  return ok;
}

}  // namespace

bool FetchLoaderURL(const std::string& URL, std::string& Data, std::string& Error) {
  Data.clear();
  Error.clear();
  TFetchSink sink;
  sink.Data = &Data;
  if (Fetch(URL, sink, Error)) return true;
  // Partial data from a failed transfer is discarded.
  Data.clear();
  return false;
}

namespace {

std::string ModuleFolder() {
  const std::string module = GetModuleFullName();
  const size_t slash = module.find_last_of('/');
  // A module path with no slash gives an empty folder, which RealPath turns into no root.
  return slash == std::string::npos ? std::string() : module.substr(0, slash);
}

std::string RealPath(const std::string& path) {
  if (path.empty()) return {};
  // realpath resolves links and ".." and fails for a path that does not exist; the empty result
  // makes the caller refuse the file.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string result(real);
  std::free(real);
  return result;
}

bool IsInside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  // The slash check keeps folder "/opt/app" from admitting "/opt/app2/x". The path must be longer
  // than the folder, so the folder itself is not inside.
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The local path a "file:" URL names ("file:///p", "file://localhost/p", "file:/p"),
// percent escapes decoded; empty for any other host.
std::string FileURLPath(const std::string& url) {
  // The caller has already classified the URL as "file:", so the first five bytes are the scheme.
  std::string rest = url.substr(5);  // after "file:"
  if (rest.compare(0, 2, "//") == 0) {
    rest.erase(0, 2);
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    if (!host.empty() && !SameName(host, "localhost")) return {};
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '?' || rest[i] == '#') break;
    // "%20" becomes a blank; an escape with fewer than two hex digits after it, such as a trailing
    // "%2", is copied as it stands.
    if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      // The decoded byte enters the path before IsPermittedLocalSource resolves it, so an escaped
      // "/" or "." is checked like the plain character.
      path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

}  // namespace

std::string LoaderSourceKindName(TLoaderSourceKind Kind) {
  switch (Kind) {
    case lskFile:
      return "File";
    case lskInetURL:
      return "InetURL";
    case lskFileURL:
      return "FileURL";
    default:
      return "Unknown";
  }
}

std::string LoaderFileURLPath(const std::string& URL) { return FileURLPath(URL); }

bool IsPermittedLocalSource(const std::string& FileName) {
  const std::string real = RealPath(FileName);
  if (real.empty()) return false;
  const std::string settings = TQnPluginLogerBase::GetSettingsFileName();
  const size_t slash = settings.find_last_of('/');
  // The roots are the module's folder, the executable's folder, the settings file's folder and a
  // folder under the configuration home. A root that does not resolve becomes empty, and IsInside
  // rejects it.
  const std::string roots[] = {
      RealPath(ModuleFolder()),
      RealPath(platform::ExeDir()),
      RealPath(slash == std::string::npos ? std::string() : settings.substr(0, slash)),
      RealPath(platform::ConfigHome() + "/ZIVAD/Korvel"),
  };
  for (const auto& root : roots)
    if (IsInside(real, root)) return true;
  return false;
}

TLoaderSourceKind GetLoaderSourceKind(const std::string& Source) {
  // An existing file wins over a scheme, so a file literally named "http:x" in the working folder
  // is loaded as a file.
  if (IsExistingFile(Source)) return lskFile;
  if (HasScheme(Source, "HTTP") || HasScheme(Source, "HTTPS") || HasScheme(Source, "FTP")) return lskInetURL;
  if (HasScheme(Source, "FILE")) return lskFileURL;
  return lskUnknown;
}

// Values of zero or below become 1 ms, because a zero time-out in curl would mean waiting without
// limit.
void SetLoaderURLTimeout(int32_t Milliseconds) { gURLTimeout = Milliseconds > 0 ? Milliseconds : 1; }

int32_t GetLoaderURLTimeout() { return gURLTimeout; }

const TClassInfo& TLoaderParserObject::StaticClassInfo() {
  static const TClassInfo info("TLoaderParserObject", &TErrorsParentObject::StaticClassInfo());
  return info;
}

TLoaderParserObject::TLoaderParserObject(TComponent* AOwner) : TErrorsParentObject(AOwner) {
  ExceptionClass = ExceptionClassOf<EZivadPluginException>();
  ClearLoadedData();
}

TLoaderParserObject::~TLoaderParserObject() {
  FDocument.reset();
  ClearLoadedData();
}

std::string TLoaderParserObject::GetSourceName() const {
  std::lock_guard<std::recursive_mutex> guard(FDataLock);
  return FSourceName;
}

uint64_t TLoaderParserObject::SourceNameReplyLength() const {
  std::lock_guard<std::recursive_mutex> guard(FDataLock);
  // The escaped length is computed under the lock, without copying the source name.
  return JSONEscapedUtf8Length(FSourceName);
}

std::string TLoaderParserObject::GetLoadedText() const {
  std::lock_guard<std::recursive_mutex> guard(FDataLock);
  return FLoadedText;
}

uint64_t TLoaderParserObject::LoadedTextReplyLength() const {
  std::lock_guard<std::recursive_mutex> guard(FDataLock);
  return JSONEscapedUtf8Length(FLoadedText);
}

void TLoaderParserObject::ClearLoadedData() {
  std::lock_guard<std::recursive_mutex> guard(FDataLock);
  FSourceName.clear();
  FLoadedText.clear();
}

uint64_t TLoaderParserObject::SettleKeptData() {
  // The XML reader keeps a copy of the text its names and values point into, and a node
  // of eight pointers and an attribute of five.
  constexpr uint64_t kNodeBytes = 8 * sizeof(void*), kAttributeBytes = 5 * sizeof(void*);
  // The base's share comes first; the lock is then held while the texts and document are measured.
  uint64_t bytes = TErrorsParentObject::SettleKeptData();
  std::lock_guard<std::recursive_mutex> guard(FDataLock);
  bytes += SettleKeptText(FLoadedText) + SettleKeptText(FSourceName);
  if (FDocument) {
    struct TCounter : pugi::xml_tree_walker {
      uint64_t Bytes = 0;
      bool for_each(pugi::xml_node& Node) override {
        // The 2 covers the terminators of name and value. For example, "<a/>" counts 64 + 1 + 0 +
        // 2 = 67 bytes on a 64-bit system.
        Bytes += kNodeBytes + std::strlen(Node.name()) + std::strlen(Node.value()) + 2;
        for (pugi::xml_attribute a : Node.attributes())
          Bytes += kAttributeBytes + std::strlen(a.name()) + std::strlen(a.value()) + 2;
        return true;
      }
    } counter;
    FDocument->traverse(counter);
    // traverse does not visit the document node itself, so one more node is added for it.
    bytes += kNodeBytes + counter.Bytes;
  }
  return bytes;
}

void TLoaderParserObject::DoError(const std::string& Text) {
  // When ClearOnError is set, the source name and text are emptied before the error is reported,
  // so a later load of the same source is not skipped as unchanged.
  if (ClearOnError) ClearLoadedData();
  TErrorsParentObject::DoError(Text);
}

// A descendant must override this or set OnParse; otherwise every successful load ends in this
// error, reported through HandleException.
void TLoaderParserObject::ParseDocument(const TDOMNode&) { throw EAbstractError("Abstract method called"); }

void TLoaderParserObject::SetConfig(const std::string& Text) {
  // Any "<" marks XML text, so a URL containing "<" is parsed as XML, not fetched.
  if (Text.find('<') != std::string::npos)
    SetConfigString(Text);
  else
    SetURL(Text);
}

void TLoaderParserObject::SetConfigString(const std::string& Value) {
  ObjectTraceStartExecEx(this, "SetConfigString", {"Value"}, {Value});
  try {
    // The lock covers the parse and ProcessRootNode. The guard is released before the catch
    // reports the error.
    std::lock_guard<std::recursive_mutex> guard(FDataLock);
    if (Value.empty()) {
      ClearLoadedData();
    } else {
      FDocument.reset();
      try {
        // A parse error becomes a loader error carrying the line number; HandleException reports
        // this and every other failure.
        XMLLoadFromText(FDocument, Value);
      } catch (const EXMLParseError& e) {
        throw ELoaderException("Error load xml: " + std::to_string(e.Line()) + ": " + e.InnerMessage());
      }
      ProcessRootNode();
    }
  } catch (const std::exception& e) {
    HandleException("SetConfigString", "InternalParseStr", e);
  }
  ObjectTraceEndExec(this, "SetConfigString");
}

void TLoaderParserObject::SetURL(const std::string& URL) {
  ObjectTraceStartExecEx(this, "SetURL", {"URL"}, {URL});
  try {
    // The object's own control owner stands as the control for tracing.
    InternalLoadURL(GetControlInfo()->ControlOwner, URL);
  } catch (const std::exception& e) {
    HandleException("SetURL", "InternalLoadURL " + URL, e);
  }
  ObjectTraceEndExec(this, "SetURL");
}

void TLoaderParserObject::LoadFromURL(TComponent* Control, const std::string& URL) {
  ObjectTraceStartExecEx(this, "LoadFromURL", {"Control", "URL"}, {static_cast<const void*>(Control), URL});
  try {
    InternalLoadURL(Control, URL);
  } catch (const std::exception& e) {
    HandleException("LoadFromURL", "InternalLoadURL " + URL, e);
  }
  ObjectTraceEndExec(this, "LoadFromURL");
}

void TLoaderParserObject::LoadConfigOf(TLoaderParserObject& Loader, const std::string& Value, bool AsText) {
  // The serial tells a new error apart from an old one with the same text.
  const TLastErrorMark before = Loader.MarkLastError();
  if (AsText)
    Loader.SetConfigString(Value);
  else
    Loader.SetConfig(Value);
  // When the loader is this object, its error is already this object's last error.
  if (&Loader == this) return;
  const TLastErrorMark after = Loader.MarkLastError();
  // Only a new, non-empty error is copied, so a successful load leaves this object's last error
  // untouched.
  if (after.Serial != before.Serial && !after.Text.empty()) SetLastError(after.Text);
}

void TLoaderParserObject::LoadFile(const std::string& FileName) {
  ObjectTraceStartExecEx(this, "LoadFile", {"FileName"}, {FileName});
  // With tracing on, the whole file is read once just for the message, before its existence is
  // checked; a read failure leaves the traced data empty.
  if (IsTraceActive()) {
    std::string data;
    try {
      data = LoadFileToString(FileName);
    } catch (const std::exception&) {
    }
    ObjectTraceMessageEx(this, "LoadFile", {"File", "Data"}, {FileName, data});
  }
  if (!IsExistingFile(FileName)) throw ELoaderException("Not found file: " + FileName);
  // A file (a fetched address among them) takes room for its parsed document among the
  // data live objects keep at its measured size, before it is read.
  struct stat st {};
  const uint64_t size = ::stat(FileName.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // The reservation is 24 times the file size, saturating instead of overflowing; a 1 MiB file
  // reserves 24 MiB. A file whose stat fails reserves 0.
  if (!ReserveKeptData(size > UINT64_MAX / cLoaderDocumentFactor ? UINT64_MAX : size * cLoaderDocumentFactor))
    throw ELoaderException("The document (" + std::to_string(size) +
                           " bytes) does not fit the room left for the data of live objects");
  {
    std::lock_guard<std::recursive_mutex> guard(FDataLock);
    // The old document is dropped first, so a failed parse leaves no document behind.
    FDocument.reset();
    try {
      XMLLoadFromFile(FDocument, FileName);
    } catch (const EXMLParseError& e) {
      throw ELoaderException("Error load from file \"" + FileName + "\": " + std::to_string(e.Line()) + ": " +
                             e.InnerMessage());
    }
    ProcessRootNode();
  }
  ObjectTraceEndExec(this, "LoadFile");
}

void TLoaderParserObject::InternalLoadURL(TComponent* Control, const std::string& URL) {
  // Control may be null or not a trace sender; it is then traced as a bare pointer.
  const auto* controlSender = dynamic_cast<const TTraceSender*>(Control);
  ObjectTraceStartExecEx(this, "InternalLoadURL", {"LoaderObject", "URLValue"},
                         {controlSender ? TTraceValue(controlSender) : TTraceValue(static_cast<const void*>(Control)),
                          URL});
  // An empty URL clears the source name and text but leaves the parsed document as it is.
  if (URL.empty()) {
    ClearLoadedData();
    ObjectTraceEndExec(this, "InternalLoadURL");
    return;
  }
  std::string url = URL;
  TLoaderSourceKind kind = GetLoaderSourceKind(url);
  if (kind == lskUnknown) {
    // A name that is neither an existing file nor a known scheme is retried after joining it with
    // the module's folder, for example a bare "cfg.xml".
    url = CombinePath(ModuleFolder(), URL);
    kind = GetLoaderSourceKind(url);
    if (kind == lskUnknown) throw ELoaderException("Wrong URL structure: " + URL);
    ObjectTraceMessageEx(this, "Corrected URL", {"URL"}, {url});
  }
  ObjectTraceMessageEx(this, "Load URL", {"Type", "URL"}, {LoaderSourceKindName(kind), url});
  // A source name equal to the last one returns before any read or fetch, so a file edited since
  // the last load is not reread while its name stays the same.
  if (SkipUnchanged && SameName(url, GetSourceName())) {
    ObjectTraceMessageEx(this, "URL already loaded", {"URL"}, {url});
    ObjectTraceEndExec(this, "InternalLoadURL");
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(FDataLock);
    // The name is stored before loading, so it stays even when the load fails, unless ClearOnError
    // empties it.
    FSourceName = url;
  }
  if (kind == lskFile || kind == lskFileURL) {
    // A page names local files only inside the program's folders: anything else is
    // refused as an unreadable source, unread.
    const std::string path = kind == lskFile ? url : FileURLPath(url);
    // The check runs on the resolved path, after any "file:" escapes are decoded.
    if (!IsPermittedLocalSource(path)) {
      TraceErrorEx("Local source outside the program's folders refused", {"URL"}, {url});
      throw ELoaderException("Not found file: " + path);
    }
    LoadFile(path);
  } else {
    const std::string tempFile = MakeTempFileName("ZIVAD", "");
    // The downloaded copy never outlives this call, also when the fetch or the load fails.
    struct TRemove {
      std::string Name;
      // The destructor unlinks the file on every exit from this block, whether by return or by
      // exception.
      ~TRemove() { ::unlink(Name.c_str()); }
    } remove{tempFile};
    std::string error;
    // A failed fetch is only traced and not thrown, so the previous document and text stay. An
    // HTTP error page that does arrive is parsed like any other answer.
    if (FetchURLToFile(url, tempFile, error)) {
      LoadFile(tempFile);
    } else {
      TraceErrorEx("Failed to load URL", {"URL", "Error"}, {url, error});
    }
  }
  ObjectTraceEndExec(this, "InternalLoadURL");
}

void TLoaderParserObject::ProcessRootNode() {
  std::lock_guard<std::recursive_mutex> guard(FDataLock);
  if (!FDocument) {
    ClearLoadedData();
    return;
  }
  const TDOMNode documentElement(FDocument->document_element());
  TDOMNode node;
  if (RootPath.empty()) {
    node = documentElement;
  } else {
    node = XMLFindNode(documentElement, RootPath);
    // A relative RootPath that finds nothing from the document element is tried once more with
    // "../" in front of it.
    if (!node && RootPath[0] != '.' && RootPath[0] != '/') node = XMLFindNode(documentElement, "../" + RootPath);
  }
  // With no node found, the previous loaded text stays and no parser runs.
  if (!node) return;
  // The text is kept written with indentation, which can make it many times its document
  // (a line of 510 blanks for an element of four bytes at the deepest level allowed): its
  // room among the data live objects keep is taken at its measured size before it is made.
  std::string text;
  size_t refused = 0;
  // admit records the refused size so the error can name it.
  auto admit = [&refused](size_t Size) {
    if (ReserveKeptData(Size)) return true;
    refused = Size;
    return false;
  };
  if (!XMLNodeToText(node, text, admit)) {
    // The document is dropped on refusal, so no parsed data stays without its text.
    FDocument.reset();
    throw ELoaderException("The document's text (" + std::to_string(refused) +
                           " bytes with its indentation) does not fit the room left for the data of live objects");
  }
  // Identical text, compared with SameName, is not parsed again when SkipUnchanged is set.
  if (SkipUnchanged && SameName(text, FLoadedText)) return;
  FLoadedText = std::move(text);
  if (OnParse)
    OnParse(node);
  else
    ParseDocument(node);
}

}  // namespace korvel
