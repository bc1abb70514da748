// How the self-extractor talks to the user on a console: its message boxes become text on
// standard error, and its one question is asked on the terminal that standard input is.
#pragma once

#include <string_view>

namespace kordel {

// A message box: the text and a line break on standard error.
void show_message(std::string_view text);

enum class Answer { Yes, No, Stopped };

// Asks `question` on the terminal (standard input, when it is one) followed by " [s/N] "
// and reads one line. Yes only for an answer is_yes_answer accepts; no for anything else,
// the end of input included. Without a terminal the question is shown with show_message
// and the answer is no. Stopped when a stop signal arrived while waiting.
Answer ask_question(std::string_view question);

// "s", "sí" or "y" in any case, blanks around ignored.
bool is_yes_answer(std::string_view line);

}  // namespace kordel
