/*
 * Keeps one script for the whole process behind a mutex: Say queues answers, and each
 * AnswerPassword call records its prompt and then takes the front answer. TakePrompts hands over
 * the recorded prompts and empties them, while ResetScript drops both lists. Every function locks
 * the same mutex, so requests from several threads take answers in queue order.
 */
#include "PasswordScript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "engine/runtime/EngineCore.h"

namespace korvel::test {
namespace {

struct TPasswordScript {
  std::mutex M;
  std::deque<Answer> Answers;
  std::vector<std::string> Prompts;
};
// A function-local static, built on first use and shared by every test in the process.
TPasswordScript& Script() {
  static TPasswordScript s;
  return s;
}

}  // namespace

int32_t AnswerPassword(const char16_t* Prompt, char16_t* Buffer, int32_t Size) {
  std::lock_guard<std::mutex> g(Script().M);
  Script().Prompts.push_back(signcore::StringToUtf8(Prompt ? Prompt : u""));
  if (Script().Answers.empty()) {
    ADD_FAILURE() << "unexpected password request: " << Script().Prompts.back();
    return 0;
  }
  const Answer a = Script().Answers.front();
  Script().Answers.pop_front();
  if (!a) return 0;
  // At most Size characters are copied, then a zero goes at Buffer[n], so Buffer must hold Size +
  // 1 units; e.g. a 10-character answer with Size 6 writes 6 characters and a zero at index 6.
  const size_t n = std::min(a->size(), static_cast<size_t>(Size));
  std::copy(a->begin(), a->begin() + static_cast<std::ptrdiff_t>(n), Buffer);
  Buffer[n] = 0;
  return 1;
}

void Say(std::initializer_list<Answer> Answers) {
  std::lock_guard<std::mutex> g(Script().M);
  for (const Answer& a : Answers) Script().Answers.push_back(a);
}

std::vector<std::string> TakePrompts() {
  std::lock_guard<std::mutex> g(Script().M);
  std::vector<std::string> p;
  p.swap(Script().Prompts);
  return p;
}

void ResetScript() {
  std::lock_guard<std::mutex> g(Script().M);
  Script().Answers.clear();
  Script().Prompts.clear();
}

size_t AnswersLeft() {
  std::lock_guard<std::mutex> g(Script().M);
  return Script().Answers.size();
}

}  // namespace korvel::test
