#include "ComponentLog.h"

#include <easylogging++.h>

#include <cstdio>
#include <streambuf>
#include <string>

namespace orvan4 {

const char* const ComponentLog::kLoggerId = "components";

namespace {

const char kProblemMark[] = "### ";

// The line a thread is writing: what reached standard output already, and
// whether the problem line before it is still being continued.
struct PendingLine {
  std::string text;
  size_t printed = 0;
  bool continuesProblem = false;
};

thread_local PendingLine pending;

// Registers the problem logger as a copy of the default logger's settings
// without standard output, its Warning lines in the format of its Info lines.
void setUpLogger() {
  el::Configurations settings = *el::Loggers::getLogger("default")->configurations();
  const std::string format =
      settings.get(el::Level::Info, el::ConfigurationType::Format)->value();
  settings.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
  settings.set(el::Level::Warning, el::ConfigurationType::Format, format);
  el::Loggers::reconfigureLogger(ComponentLog::kLoggerId, settings);
}

class LineBuffer : public std::streambuf {
 public:
  LineBuffer() { setUpLogger(); }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char byte = static_cast<char>(c);
    xsputn(&byte, 1);
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) {
      pending.text += text[i];
      if (text[i] == '\n') endLine();
    }
    return count;
  }

  int sync() override {
    PendingLine& line = pending;
    if (line.printed < line.text.size()) {
      std::fwrite(line.text.data() + line.printed, 1,
                  line.text.size() - line.printed, stdout);
      line.printed = line.text.size();
    }
    std::fflush(stdout);
    return 0;
  }

 private:
  static void endLine() {
    PendingLine& line = pending;
    std::fwrite(line.text.data() + line.printed, 1,
                line.text.size() - line.printed, stdout);
    const bool problem = line.text.compare(0, sizeof kProblemMark - 1, kProblemMark) == 0;
    const bool continuation =
        line.continuesProblem && (line.text[0] == ' ' || line.text[0] == '\t');
    if (problem || continuation) {
      std::string message = line.text.substr(problem ? sizeof kProblemMark - 1 : 0);
      message.pop_back();  // the newline; the logger ends the line
      CLOG(WARNING, ComponentLog::kLoggerId) << message;
    }
    line.continuesProblem = problem || continuation;
    line.text.clear();
    line.printed = 0;
  }
};

}  // namespace

std::ostream& ComponentLog::stream() {
  // Leaked on purpose: see the header.
  static std::ostream* const out = new std::ostream(new LineBuffer);
  return *out;
}

}  // namespace orvan4
