// ComponentLog is the output stream that the server hands to its receivers
// and consumers: every line goes to standard output as it is, and a line
// that reports a problem (it starts with "### ") also reaches the server's
// log, the log file and every GetLogging stream, as a Warning line, together
// with the indented lines that follow it.
#ifndef ORVAN4_COMPONENTLOG_H
#define ORVAN4_COMPONENTLOG_H

#include <ostream>

namespace orvan4 {

// Threads. Any thread may write; each thread's text is gathered into lines
// of its own, so lines of different threads never mix. A line is handed on
// when its newline comes (a flush writes a partial line to standard output
// at once). Writing never takes a lock of the caller's, only the logger's
// when a problem line is logged, so a component must not write while it
// holds a lock that the logger's callers may take (see the README's lock
// order). Problem lines are rare: the data path never writes.
class ComponentLog {
 public:
  // The process's one such stream. It is never destroyed, so that a
  // component set aside at the server's end may still write to it.
  static std::ostream& stream();

  // The logger that carries the problem lines: it writes to the log file
  // and the log streams, not to standard output, where the line went
  // already.
  static const char* const kLoggerId;
};

}  // namespace orvan4

#endif  // ORVAN4_COMPONENTLOG_H
