/*
 * Handles the self-extractor's console side. Messages go to standard error. ask_question writes
 * its prompt to the terminal behind standard input, then reads the reply byte by byte, so a stop
 * signal can end the wait. is_yes_answer then judges the line read.
 */
#include "stub/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/path_text.h"
#include "stub/stop_signals.h"

namespace kordel {
namespace {

// Longer answers are read to their end but only this much is kept.
constexpr size_t kMaxAnswer = 256;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write is retried unless a stop was requested. A failure or a zero-byte write
    // drops the rest of the text.
    if (n < 0 && errno == EINTR && !stop_requested()) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The question goes to the terminal itself, so that it is seen even when standard output
// and standard error are redirected.
void write_to_terminal(std::string_view text) {
  char name[256];
  // This fails when standard input is not a terminal, or when its name does not fit 256 bytes. The
  // question then goes to standard error.
  if (::ttyname_r(STDIN_FILENO, name, sizeof name) == 0) {
    const int fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      write_all(fd, text);
      ::close(fd);
      return;
    }
  }
  // Flushed first, so text still buffered in stdio comes out before this unbuffered write.
  std::fflush(stderr);
  write_all(STDERR_FILENO, text);
}

}  // namespace

void show_message(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool is_yes_answer(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  line = line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
  std::string answer = morvek::platform::ascii_lower(line);
  // An upper-case Í (C3 8D) is mapped to í by hand, so "SÍ" and "sÍ" count like "sí".
  if (answer == "s\xC3\x8D") answer = "s\xC3\xAD";  // "SÍ", "sÍ"
  return answer == "s" || answer == "s\xC3\xAD" || answer == "y";
}

Answer ask_question(std::string_view question) {
  if (::isatty(STDIN_FILENO) == 0) {
    show_message(question);
    return Answer::No;
  }
  write_to_terminal(std::string(question) + " [s/N] ");
  std::string line;
  for (;;) {
    char byte = 0;
    // One byte per read, so nothing after the newline is taken from standard input.
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    // Checked before the result, so a stop that interrupts the read ends the wait instead of
    // retrying it.
    if (stop_requested()) return Answer::Stopped;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == '\n') break;
    // Bytes past kMaxAnswer are still read up to the newline, so no rest of a long reply is left
    // waiting.
    if (line.size() < kMaxAnswer) line += byte;
  }
  return is_yes_answer(line) ? Answer::Yes : Answer::No;
}

}  // namespace kordel
