#include "objects/U_DelKeyRequest.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/VisibleText.h"
#include "objects/Localize.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"
#include "objects/U_ThreadDialogs.h"
#include "platform/TextCodec.h"

namespace korvel {

namespace {

const char kCaptionID[] = "AXRCP_DELKEY_Caption";
const char kQuestionID[] = "AXRCP_DELKEY_Question";
const char kTokenQuestionID[] = "AXRCP_DELKEY_TokenQuestion";

thread_local const TDelKeyRequestContext* gContext = nullptr;

// The sites whose question is open now: the host of each Origin as the trusted-domain list
// names it (no scheme, no port, lower case), so that one site, trusted on every port and
// under both schemes, has one question open at a time.
struct TOpenQuestions {
  std::mutex Lock;
  std::set<std::string> Sites;
};

TOpenQuestions& OpenQuestions() {
  static TOpenQuestions open;
  return open;
}

// Holds the site's place while its question is open; Held() is false when the site already
// had one.
class TOpenQuestion {
 public:
  explicit TOpenQuestion(const std::string& Origin) : FKey(ExtractDomain(Origin, false)) {
    std::lock_guard<std::mutex> lock(OpenQuestions().Lock);
    FHeld = OpenQuestions().Sites.insert(FKey).second;
  }
  ~TOpenQuestion() {
    if (!FHeld) return;
    std::lock_guard<std::mutex> lock(OpenQuestions().Lock);
    OpenQuestions().Sites.erase(FKey);
  }
  TOpenQuestion(const TOpenQuestion&) = delete;
  TOpenQuestion& operator=(const TOpenQuestion&) = delete;
  bool Held() const { return FHeld; }

 private:
  std::string FKey;
  bool FHeld = false;
};

// A text of the program's own resource in the program's language. A page may load texts of
// its own into the program's localisation; a question that guards the user's key is never
// worded by a page.
std::string OwnText(const char* ID) {
  TLocalizator texts(nullptr);
  texts.LoadDefaultResource();
  if (TLocalizator* global = GlobalLocalizator()) texts.SetLanguageID(global->GetLanguageID());
  return texts.ResourceExists(ID) ? texts.GetLocalResource(ID) : std::string();
}

// Every "%Name%" of Values replaced in one pass: what a value brings is never read again.
std::string FillPlaceholders(const std::string& Text, const std::map<std::string, std::string>& Values) {
  std::string out;
  size_t i = 0;
  while (i < Text.size()) {
    if (Text[i] == '%') {
      const size_t end = Text.find('%', i + 1);
      if (end != std::string::npos) {
        const auto it = Values.find(Text.substr(i + 1, end - i - 1));
        if (it != Values.end()) {
          out += it->second;
          i = end + 1;
          continue;
        }
      }
    }
    out += Text[i++];
  }
  return out;
}

std::string Describe(const TDelKeyRequestContext& C, const std::string& Container) {
  return "site \"" + VisibleText(C.Origin) + "\", certificate \"" + VisibleText(C.Subject) + "\", container \"" +
         VisibleText(Container) + "\"";
}

}  // namespace

TDelKeyRequestScope::TDelKeyRequestScope(TDelKeyRequestContext Context)
    : FContext(std::move(Context)), FPrevious(gContext) {
  gContext = &FContext;
}

TDelKeyRequestScope::~TDelKeyRequestScope() { gContext = FPrevious; }

std::string DelKeyQuestionCaption() { return OwnText(kCaptionID); }

std::string DelKeyQuestionText(const std::string& Origin, const std::string& Subject, const std::string& Container) {
  return FillPlaceholders(OwnText(kQuestionID), {{"Origin", VisibleText(Origin)},
                                                 {"Subject", VisibleText(Subject)},
                                                 {"Container", VisibleText(Container)}});
}

int32_t DelKeyRequestCallback(const char16_t* KeyName, const void*, int32_t) {
  try {
    const std::string container = KeyName ? platform::Utf16ToUtf8(std::u16string(KeyName)) : std::string();
    const TDelKeyRequestContext* context = gContext;
    if (!context) {
      AddToLog(nullptr, "Key deletion refused: no page's command asked for it", ltWarning, container);
      return cDelKeyRefused;
    }
    const std::string what = Describe(*context, container);
    if (context->Subject.empty() || container.empty()) {
      AddToLog(context->Sender, "Key deletion refused: the certificate or the container is not known, " + what,
               ltWarning);
      return cDelKeyRefused;
    }
    TOpenQuestion open(context->Origin);
    if (!open.Held()) {
      AddToLog(context->Sender, "Key deletion refused at once: a question of the same site is open, " + what,
               ltWarning);
      return cDelKeyRefused;
    }
    const std::string text = DelKeyQuestionText(context->Origin, context->Subject, container);
    if (text.empty()) {
      AddToLog(context->Sender, "Key deletion refused: the question has no text, " + what, ltError);
      return cDelKeyRefused;
    }
    const int32_t answer = ThreadTrustQuestion(DelKeyQuestionCaption(), text, TMsgDlgType::mtWarning);
    const bool agreed = answer == mrYes;
    AddToLog(context->Sender, std::string(agreed ? "Key deletion: the user agreed, " : "Key deletion: the user refused, ") +
                                  what,
             ltInfo);
    return agreed ? cDelKeyConfirmed : cDelKeyRefused;
  } catch (const std::exception& e) {
    // Nothing escapes into the library: a failed question keeps the key.
    LogException(nullptr, "Key deletion question", e);
    return cDelKeyRefused;
  } catch (...) {
    AddToLog(nullptr, "Key deletion question: unknown exception, refused", ltError);
    return cDelKeyRefused;
  }
}

std::string TokenDelKeyQuestionText(const TTokenDelKeyRequest& Request) {
  // A name the token or the page left empty shows as a dash.
  const auto shown = [](const std::string& Text) { return Text.empty() ? std::string("—") : VisibleText(Text); };
  return FillPlaceholders(OwnText(kTokenQuestionID), {{"Origin", VisibleText(Request.Origin)},
                                                      {"KeyLabel", shown(Request.KeyLabel)},
                                                      {"KeyID", shown(Request.KeyID)},
                                                      {"TokenLabel", shown(Request.TokenLabel)},
                                                      {"TokenSerial", shown(Request.TokenSerial)},
                                                      {"Subject", shown(Request.Subject)}});
}

bool TokenDelKeyRequest(const TTokenDelKeyRequest& Request) {
  const std::string what = "site \"" + VisibleText(Request.Origin) + "\", key \"" + VisibleText(Request.KeyLabel) +
                           "\" (ID \"" + VisibleText(Request.KeyID) + "\"), token \"" + VisibleText(Request.TokenLabel) +
                           "\" #" + VisibleText(Request.TokenSerial) + ", certificate named by the page \"" +
                           VisibleText(Request.Subject) + "\"";
  try {
    if (Request.Origin.empty()) {
      AddToLog(Request.Sender, "Token key deletion refused: no page asked for it, " + what, ltWarning);
      return false;
    }
    TOpenQuestion open(Request.Origin);
    if (!open.Held()) {
      AddToLog(Request.Sender, "Token key deletion refused at once: a question of the same site is open, " + what,
               ltWarning);
      return false;
    }
    const std::string text = TokenDelKeyQuestionText(Request);
    if (text.empty()) {
      AddToLog(Request.Sender, "Token key deletion refused: the question has no text, " + what, ltError);
      return false;
    }
    const bool agreed = ThreadTrustQuestion(DelKeyQuestionCaption(), text, TMsgDlgType::mtWarning) == mrYes;
    AddToLog(Request.Sender,
             std::string(agreed ? "Token key deletion: the user agreed, " : "Token key deletion: the user refused, ") +
                 what,
             ltInfo);
    return agreed;
  } catch (const std::exception& e) {
    // A failed question keeps the keys.
    LogException(Request.Sender, "Token key deletion question", e);
    return false;
  }
}

}  // namespace korvel
