// Sixteen pages sign at once through korvelhost (the test build, with AddressSanitizer and
// UBSan) for half a minute: one headless Chromium loads a page of the trusted domain that
// holds sixteen frames, each a page of its own driving its own crypto-provider object with
// the page script of the README. The frames reach the program under the four names its
// certificate carries, so the browser's six connections per host do not queue them.
// Every command must succeed, openssl verifies each page's first and last signature, and
// the program reports nothing to the sanitizers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "e2e/SignCoreBrowser.h"
#include "common/Qn_MimeCode.h"

namespace korvel::test {
namespace {

constexpr int kPages = 16;
constexpr auto kLoadTime = std::chrono::seconds(30);

// A page of the load: its object signs numbered payment orders until the site says stop,
// then hands its counts and its first and last signature to the page that holds it.
std::string SigningPage(const std::vector<std::string>& Bases, const std::string& Config) {
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Korvel signing page</title>
<script src="/korvel-page.js"></script></head><body><script>
const n = Number(new URLSearchParams(location.search).get('n'));
const bases = )" + nlohmann::json(Bases).dump() + R"(;
(async () => {
  const report = {n, signed: 0, failed: 0, errors: [], first: '', firstData: '', last: '', lastData: ''};
  const signer = new KorvelSigner(bases[n % bases.length]);
  try {
    await signer.open()" + nlohmann::json(Config).dump() + R"();
    await signer.call('SetProperty', [{AskQuestionOnSign: '0'}]);
    while ((await (await fetch('/stop')).text()) !== 'stop') {
      const data = 'Payment order ' + n + '.' + (report.signed + report.failed) + ': 1000.00 RUB';
      // The holding page counts the signatures in flight across its pages.
      parent.signing = (parent.signing || 0) + 1;
      parent.mostSigning = Math.max(parent.mostSigning || 0, parent.signing);
      try {
        const signature = await signer.sign(btoa(data));
        if (!report.first) {
          report.first = signature;
          report.firstData = data;
        }
        report.last = signature;
        report.lastData = data;
        report.signed++;
      } catch (e) {
        report.failed++;
        report.errors.push(String(e.message));
      } finally {
        parent.signing--;
      }
    }
    await signer.release();
  } catch (e) {
    report.failed++;
    report.errors.push(String(e));
  }
  parent.postMessage(report, '*');
})();
</script></body></html>)";
}

// The page of the trusted domain: the frames, and a line per frame's report.
std::string HoldingPage() {
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Korvel pages</title></head><body>
<pre id="log"></pre><pre id="verdict">RUNNING</pre>
<script>
const pages = )" + std::to_string(kPages) + R"(;
let reports = 0;
window.addEventListener('message', (e) => {
  const r = e.data;
  document.getElementById('log').textContent += 'PAGE ' + r.n + ' signed ' + r.signed + ' failed ' + r.failed +
      ' first ' + r.first + ' ' + r.firstData + ' last ' + r.last + ' ' + r.lastData +
      ' errors ' + JSON.stringify(r.errors) + '\n';
  if (++reports === pages) {
    document.getElementById('log').textContent += 'MOST ' + window.mostSigning + '\n';
    document.getElementById('verdict').textContent = 'DONE';
  }
});
for (let i = 0; i < pages; i++) {
  const frame = document.createElement('iframe');
  frame.src = '/page?n=' + i;
  document.body.appendChild(frame);
}
</script></body></html>)";
}

class SignCoreLoad : public SignCoreBrowser {};

TEST_F(SignCoreLoad, SixteenPagesSignAtOnceForHalfAMinute) {
  const std::vector<std::string> bases = {Base("korvel.localhost"), Base("www.korvel.localhost"), Base("localhost"),
                                          Base("127.0.0.1")};
  auto routes = ScriptSite(HoldingPage());
  // (The server's routes are whole request targets, the query included.)
  for (int n = 0; n < kPages; ++n)
    AddPage(*routes, "/page?n=" + std::to_string(n), "text/html; charset=utf-8", SigningPage(bases, SignConfig()));
  // The load's clock starts with the first question whether to stop.
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> start;
  routes->AddRoute(
      {"GET"},
      [&](const std::string&, const std::string&, const std::string&, std::vector<std::string>& headers,
          std::string& reply, int32_t& result) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(lock);
        if (!start) start = now;
        headers = {"Content-Type: text/plain", "Cache-Control: no-store"};
        reply = now - *start >= kLoadTime ? "stop" : "go";
        result = 200;
      },
      {"/stop"});
  const std::string dom = RunSite(routes);
  const std::string log = Between(dom, "<pre id=\"log\">", "</pre>");
  ASSERT_EQ(Between(dom, "<pre id=\"verdict\">", "</pre>"), "DONE") << log;

  long total = 0;
  for (int n = 0; n < kPages; ++n) {
    SCOPED_TRACE("page " + std::to_string(n));
    const std::string line = Between(log, "PAGE " + std::to_string(n) + " ", "\n");
    ASSERT_FALSE(line.empty()) << log;
    const long signed_ = std::stol(Between(line, "signed ", " "));
    EXPECT_EQ(Between(line, "failed ", " "), "0") << line;
    EXPECT_EQ(line.substr(line.rfind(" errors ") + 8), "[]") << line;
    EXPECT_GE(signed_, 2) << line;
    total += signed_;
    // "first <signature> <data> last <signature> <data> errors": the data has spaces.
    const std::string first = Between(line, " first ", " last ");
    const std::string last = Between(line, " last ", " errors ");
    for (const std::string& part : {first, last}) {
      const size_t space = part.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      EXPECT_TRUE(VerifiesAgainstCa(DecodeMimeString(part.substr(0, space)), part.substr(space + 1), ""))
          << part.substr(space + 1);
    }
  }
  RecordProperty("signatures", static_cast<int>(total));
  // At some moment every page had a signature in flight.
  EXPECT_EQ(Between(log, "MOST ", "\n"), std::to_string(kPages)) << log.substr(0, 2000);

  // The program ends cleanly: no sanitizer report (checked by StopHost), no secret in the logs.
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(DialogsBesideTheRootQuestion(), "");
  ExpectKeyNowhere();
}

}  // namespace
}  // namespace korvel::test
