/*
 * Exercises the domain list that decides which pages may call the object: domains cut from URLs,
 * the semicolon text the list is kept in, the allow-origin answer, and IsTrusted. TDomainListPlus
 * adds a question handler and a change callback, so an unknown domain is put to the user once, a
 * yes appends it and fires the callback, and a no is kept for later requests. The last test races
 * four threads on one new domain to show that they share a single question.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "objects/U_Settings.h"

namespace korvel {
namespace {

TEST(DomainList, ExtractDomain) {
  struct TCase {
    const char* url;
    bool keepPort;
    const char* domain;
  } cases[] = {
      {"  HTTPS://Bank.Example.COM:8443/path/page.html", true, "bank.example.com:8443"},
      {"  HTTPS://Bank.Example.COM:8443/path/page.html", false, "bank.example.com"},
      {"http://korvel.localhost:10882", false, "korvel.localhost"},
      {"Shop.example", false, "shop.example"},
      {"http://", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractDomain(c.url, c.keepPort), c.domain) << c.url;
}

// Semicolons split the text, blanks and empty entries are dropped, and quotes keep an inner blank;
// writing back joins the entries with bare semicolons and quotes the entry holding a blank, so
// "a.example;;b.example:81" comes back as "a.example;b.example:81".
TEST(DomainList, DomainsText) {
  struct TCase {
    const char* text;
    std::vector<std::string> entries;
    const char* textAfter;
  } cases[] = {
      {"a.example; b.example", {"a.example", "b.example"}, "a.example;b.example"},
      {"a.example;;b.example:81", {"a.example", "b.example:81"}, "a.example;b.example:81"},
      {"\"with blank\";c.example", {"with blank", "c.example"}, "\"with blank\";c.example"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    TDomainList list;
    list.SetDomainsText(c.text);
    EXPECT_EQ(list.Entries(), c.entries) << c.text;
    EXPECT_EQ(list.GetDomainsText(), c.textAfter) << c.text;
  }
}

TEST(DomainList, AllowOrigin) {
  TDomainList list("fixed.test");
  list.SetDomainsText("bank.example");
  // An empty origin gets "*", a listed or fixed domain gets its origin echoed exactly as sent,
  // whatever its case or port, and any other origin, "null" included, gets "null".
  EXPECT_EQ(list.GetAllowOrigin(""), "*");
  EXPECT_EQ(list.GetAllowOrigin("https://Bank.example:8443"), "https://Bank.example:8443");
  EXPECT_EQ(list.GetAllowOrigin("http://fixed.test"), "http://fixed.test");
  EXPECT_EQ(list.GetAllowOrigin("https://evil.example"), "null");
  EXPECT_EQ(list.GetAllowOrigin("null"), "null");
  EXPECT_TRUE(list.IsTrusted("", ""));
}

// One decision of the trust check: what the page sends, what is stored, what the user
// answers; whether the request is trusted, which question was asked, the list after.
struct TTrustCase {
  const char* name;
  std::string origin, referer, stored;
  bool answer;
  bool trusted;
  std::string askedURL, askedDomain;  // empty: no question
  std::string storedAfter;
};

TEST(DomainList, TrustDecisions) {
  // Across the table the origin decides whenever it is present, so a trusted referer cannot save
  // an unknown origin; without an origin the referer URL is asked about; the question names the
  // domain with its port, which is what a yes appends; "null" origins, file, about and other
  // schemes, and empty hosts are refused unasked, even with "null" stored.
  const TTrustCase cases[] = {
      {"both empty", "", "", "", true, false, "", "", ""},
      {"fixed host always trusted", "http://fixed.test:10882", "", "", false, true, "", "", ""},
      {"stored domain on any port", "https://bank.example:8443", "https://bank.example:8443/x", "bank.example", false,
       true, "", "", "bank.example"},
      {"referer only", "", "https://bank.example/p", "bank.example", false, true, "", "", "bank.example"},
      {"new domain, yes", "https://new.example:444", "https://new.example:444/page", "bank.example", true, true,
       "https://new.example:444", "new.example:444", "bank.example;new.example:444"},
      {"new domain, no", "", "https://new.example/page", "bank.example", false, false, "https://new.example/page",
       "new.example", "bank.example"},
      {"untrusted origin with trusted referer asks about the origin", "https://evil.example",
       "https://bank.example/p", "bank.example", true, true, "https://evil.example", "evil.example",
       "bank.example;evil.example"},
      {"untrusted origin with trusted referer, no", "https://evil.example", "https://bank.example/p", "bank.example",
       false, false, "https://evil.example", "evil.example", "bank.example"},
      {"origin null", "null", "https://bank.example/p", "bank.example", true, false, "", "", "bank.example"},
      {"origin null alone", "null", "", "null", true, false, "", "", "null"},
      {"file page", "", "file:///home/u/page.html", "", true, false, "", "", ""},
      {"other scheme", "chrome-extension://abcdef", "", "", true, false, "", "", ""},
      {"about blank", "", "about:blank", "", true, false, "", "", ""},
      {"empty host", "http://", "", "", true, false, "", "", ""},
      {"empty host with port", "https://:8443", "", "", true, false, "", "", ""},
  };
  for (const auto& c : cases) {
    TDomainListPlus list("fixed.test");
    list.SetDomainsText(c.stored);
    std::vector<std::pair<std::string, std::string>> asked;
    int changed = 0;
    list.SetOnConfirmDomain([&](const std::string& url, const std::string& domain) {
      asked.emplace_back(url, domain);
      return c.answer;
    });
    list.SetOnDomainsChanged([&] { ++changed; });
    EXPECT_EQ(list.IsTrusted(c.origin, c.referer), c.trusted) << c.name;
    if (c.askedURL.empty()) {
      EXPECT_TRUE(asked.empty()) << c.name;
    } else {
      ASSERT_EQ(asked.size(), 1u) << c.name;
      EXPECT_EQ(asked[0].first, c.askedURL) << c.name;
      EXPECT_EQ(asked[0].second, c.askedDomain) << c.name;
    }
    EXPECT_EQ(list.GetDomainsText(), c.storedAfter) << c.name;
    // The change callback fires exactly once, and only when a question was asked and answered yes.
    EXPECT_EQ(changed, !c.askedURL.empty() && c.answer ? 1 : 0) << c.name;

    // A second request from the same page never asks again: trusted after a yes,
    // refused for the rest of the run after a no.
    asked.clear();
    EXPECT_EQ(list.IsTrusted(c.origin, c.referer), c.trusted) << c.name << " (again)";
    EXPECT_TRUE(asked.empty()) << c.name << " (again)";
  }
}

TEST(DomainList, WithoutQuestionHandlerUnknownPagesAreRefused) {
  TDomainListPlus list("fixed.test");
  EXPECT_FALSE(list.IsTrusted("https://new.example", ""));
  EXPECT_TRUE(list.IsTrusted("https://fixed.test", ""));
}

// The handler holds its answer until PendingWaiters reports the other three requests waiting, so
// all four are in flight at once; ports 8000 to 8003 still count as one domain, one question
// serves them all, and LookupEntries holds one entry more after a yes than after a no.
TEST(DomainList, SimultaneousFirstRequestsFromOneDomainAskOnce) {
  for (bool answer : {true, false}) {
    TDomainListPlus list("fixed.test");
    std::atomic<int> questions{0};
    const int requests = 4;
    list.SetOnConfirmDomain([&](const std::string&, const std::string&) {
      ++questions;
      // Answer only when every other request waits for this question.
      while (list.PendingWaiters() < requests - 1) std::this_thread::yield();
      return answer;
    });
    std::vector<std::thread> pool;
    std::vector<int> results(requests, -1);
    for (int i = 0; i < requests; ++i)
      pool.emplace_back([&, i] {
        results[i] = list.IsTrusted("https://same.example:" + std::to_string(8000 + i), "") ? 1 : 0;
      });
    for (auto& t : pool) t.join();
    EXPECT_EQ(questions.load(), 1);
    for (int r : results) EXPECT_EQ(r, answer ? 1 : 0);
    EXPECT_EQ(list.LookupEntries().size(), answer ? 2u : 1u);
  }
}

}  // namespace
}  // namespace korvel
