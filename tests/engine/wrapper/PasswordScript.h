#pragma once
// Password requests answered from a script: each request takes the next answer (none: the
// user refused) and its prompt is recorded. A request with no answer left fails the test.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

using Answer = std::optional<std::u16string>;

// The password callback the engine is given.
int32_t AnswerPassword(const char16_t* Prompt, char16_t* Buffer, int32_t Size);
// Queues the answers of the next requests.
void Say(std::initializer_list<Answer> Answers);
// The prompts asked since the last call.
std::vector<std::string> TakePrompts();
// Drops every queued answer and recorded prompt.
void ResetScript();
// How many queued answers were not asked for.
size_t AnswersLeft();

}  // namespace korvel::test
