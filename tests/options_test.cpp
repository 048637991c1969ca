// Tests of the shared option handling: the checked number reader and the
// fatal reporters, run in a child process so that their exit can be seen.
#include "options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

#include "options_testing.h"

// Pins down how option arguments are turned into addresses and numbers, and what the user sees
// when one is refused. The reporters end the process, so their tests run through RunInChild, which
// forks, catches standard output in a pipe and hands back text and exit code. The number readers
// return a result instead and are called directly, mostly from tables of cases. The option code
// calls usage(), so it is defined here with one known line; finding or missing that line in the
// output tells whether a reporter showed the help.
void usage() { std::cout << "usage of the test" << std::endl; }

namespace {

struct Outcome {
  int exit_code;  // -1 when the child ended otherwise
  std::string out;
};

// Runs `body` in a child process with standard output captured.
Outcome RunInChild(const std::function<void()>& body) {
  // fds[0] is the end the parent reads, fds[1] the end that becomes the child's standard output.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Text still buffered here would be copied into the child by fork and flushed into the pipe
  // there, so it would turn up in the captured output.
  std::cout.flush();
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    body();
    // _exit flushes no stream, so this must come first. _exit is used because a plain exit would
    // run the exit handlers inherited from the test process. Code 0 means that body returned; the
    // reporters end the child earlier with 1.
    std::cout.flush();
    _exit(0);
  }
  // The parent's copy of the write end has to go before reading: as long as one is open, read
  // waits for more instead of returning 0 at the end.
  close(fds[1]);
  Outcome outcome{-1, ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) outcome.out.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading to the end. A child that writes more than the pipe holds blocks
  // until someone reads, so waiting first could hang both processes.
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and keeps the -1 set above.
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

// The later cases rely on this: indexes 0 to 2 select an address and the range message says 0..2.
// The dot matters too, since it is what tells an address from an index in arg_ctrladdr.
TEST(CtrlAddrTest, HoldsThreeDottedAddresses) {
  ASSERT_EQ(CtrlAddr.size(), 3u);
  for (const std::string& a : CtrlAddr) {
    EXPECT_NE(a.find('.'), std::string::npos) << a;
    EXPECT_EQ(a.find(' '), std::string::npos) << a;
  }
}

TEST(ArgReportTest, ErrorShowsMessageAndUsageAndExitsWithOne) {
  Outcome o = RunInChild([] { arg_error('H'); });
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "### -H: error in argument\nusage of the test\n");
}

TEST(ArgReportTest, RangeShowsMessageWithoutUsage) {
  Outcome o = RunInChild([] { arg_range('L', 1, 8); });
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "### -L: argument not in range (1..8)\n");
}

struct IndexCase {
  const char* arg;
  int exit_code;   // 0: an address was returned
  // Read only for kind "ok"; the failing rows carry 0 as a filler.
  int selected;    // index of the address returned
  const char* kind;  // "ok", "error", "range"
};

class CtrlIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(CtrlIndexTest, SelectsOrEnds) {
  const IndexCase& c = GetParam();
  // On success the output is the returned address alone. On failure the child ends inside the
  // call, so nothing but the message is printed.
  Outcome o = RunInChild([&] { std::cout << arg_index_to_ctrladdr(c.arg); });
  EXPECT_EQ(o.exit_code, c.exit_code);
  // Made a std::string because == between two char pointers would compare addresses, not text.
  const std::string kind = c.kind;
  if (kind == "ok") {
    EXPECT_EQ(o.out, CtrlAddr[c.selected]);
  } else if (kind == "error") {
    EXPECT_EQ(o.out, "### -c: error in argument\nusage of the test\n");
  } else {
    // An index out of range brings the list of valid choices, indented by two spaces, in place of
    // the help text.
    EXPECT_EQ(o.out, "Select one of:\n" + orvan4test::ctrlAddrLines("  ") +
                         "### -c: argument not in range (0..2)\n");
  }
}

// The index is read as a leading number: blanks and a plus sign are skipped and a tail is ignored,
// so "2x" gives 2. 4294967296 is 2^32 and would become the valid index 0 if cut to 32 bits; it
// must be reported as out of range. Text without a digit right after the optional sign, such as "-
// 1", is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtrlIndexTest,
    ::testing::Values(IndexCase{"0", 0, 0, "ok"}, IndexCase{"1", 0, 1, "ok"},
                      IndexCase{"2x", 0, 2, "ok"},
                      IndexCase{"  +2", 0, 2, "ok"},
                      IndexCase{"3", 1, 0, "range"},
                      IndexCase{"-1", 1, 0, "range"},
                      IndexCase{"4294967296", 1, 0, "range"},
                      IndexCase{"99999999999999999999999", 1, 0, "range"},
                      IndexCase{"board", 1, 0, "error"},
                      IndexCase{"", 1, 0, "error"},
                      IndexCase{"-", 1, 0, "error"},
                      IndexCase{"- 1", 1, 0, "error"}));

TEST(CtrlAddrOptionTest, DottedAddressStandsAndIndexIsAnnounced) {
  Outcome o = RunInChild([] { std::cout << arg_ctrladdr("10.1.2.3:5005"); });
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "10.1.2.3:5005") << "no announcement, no validation";
  o = RunInChild([] {
    // The call prints its announcement while it runs, so its result is stored first. The brackets
    // then separate the returned address from the announced one.
    const std::string address = arg_ctrladdr("1");
    std::cout << "[" << address << "]";
  });
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "ORVAN4 Controller @ " + CtrlAddr[1] + "\n[" + CtrlAddr[1] + "]");
  o = RunInChild([] { arg_ctrladdr("localhost"); });
  EXPECT_EQ(o.exit_code, 1) << "a host name without a dot is no index";
  EXPECT_EQ(o.out, "### -c: error in argument\nusage of the test\n");
}

TEST(HelpLinesTest, AddressListAndVersionLine) {
  Outcome o = RunInChild([] {
    usage_ctrladdr();
    // The version is printed by its hexadecimal digits, so 0x22101300 reads as 22101300.
    show_version(0x22101300);
  });
  EXPECT_EQ(o.out, orvan4test::ctrlAddrLines() + "Version 22101300\n");
}

// kWhole accepts the text only if all of it is the number, without blanks around it. kLeading
// skips leading blanks and stops at the first character that does not belong to the number.
constexpr NumberExtent kWhole = NumberExtent::kWhole;
constexpr NumberExtent kLeading = NumberExtent::kLeading;

struct UnsignedCase {
  const char* text;
  unsigned bits;
  int base;
  NumberExtent extent;
  NumberRead result;
  // For kOutOfRange this is the limit the reader clamps to; for kUnreadable it is not used.
  uint64_t value;
};

class ReadUnsignedTest : public ::testing::TestWithParam<UnsignedCase> {};

TEST_P(ReadUnsignedTest, ReadsWholeOrLikeScanfAndChecksTheFit) {
  const UnsignedCase& c = GetParam();
  // A start value that no readable row expects, so a reader that stores nothing on success, or
  // something on failure, is noticed.
  uint64_t value = 12345;
  EXPECT_EQ(read_unsigned(c.text, c.bits, c.base, &value, c.extent), c.result);
  if (c.result != NumberRead::kUnreadable) {
    EXPECT_EQ(value, c.value);
  } else {
    EXPECT_EQ(value, 12345u) << "left alone";
  }
}

// With kWhole a negative number is out of range and gives 0, while "-0" is simply 0. Too large a
// number gives the largest value of the width: 4294967296 in 32 bits becomes 4294967295. The 0x
// prefix counts only in base 16 and needs a digit after it.
INSTANTIATE_TEST_SUITE_P(
    Whole, ReadUnsignedTest,
    ::testing::Values(
        UnsignedCase{"42", 32, 10, kWhole, NumberRead::kOk, 42},
        UnsignedCase{"+7", 32, 10, kWhole, NumberRead::kOk, 7},
        UnsignedCase{"-0", 32, 10, kWhole, NumberRead::kOk, 0},
        UnsignedCase{"4294967295", 32, 10, kWhole, NumberRead::kOk,
                     0xffffffffu},
        UnsignedCase{"18446744073709551615", 64, 10, kWhole, NumberRead::kOk,
                     UINT64_MAX},
        UnsignedCase{"0x1F", 64, 16, kWhole, NumberRead::kOk, 0x1f},
        UnsignedCase{"0X1f", 64, 16, kWhole, NumberRead::kOk, 0x1f},
        UnsignedCase{"ffffffffffffffff", 64, 16, kWhole, NumberRead::kOk,
                     UINT64_MAX},
        // Out of range: too large, or negative for an unsigned target.
        UnsignedCase{"4294967296", 32, 10, kWhole, NumberRead::kOutOfRange,
                     0xffffffffu},
        UnsignedCase{"18446744073709551616", 64, 10, kWhole,
                     NumberRead::kOutOfRange, UINT64_MAX},
        UnsignedCase{"1ffffffffffffffff", 64, 16, kWhole,
                     NumberRead::kOutOfRange, UINT64_MAX},
        UnsignedCase{"-1", 64, 10, kWhole, NumberRead::kOutOfRange, 0},
        UnsignedCase{"-4294967296", 32, 10, kWhole, NumberRead::kOutOfRange,
                     0},
        UnsignedCase{"-0x1", 64, 16, kWhole, NumberRead::kOutOfRange, 0},
        // Not only a number.
        UnsignedCase{"12abc", 32, 10, kWhole, NumberRead::kUnreadable, 0},
        UnsignedCase{"1G", 64, 10, kWhole, NumberRead::kUnreadable, 0},
        UnsignedCase{"0x3", 32, 10, kWhole, NumberRead::kUnreadable, 0},
        UnsignedCase{"0x", 64, 16, kWhole, NumberRead::kUnreadable, 0},
        UnsignedCase{"0xzz", 64, 16, kWhole, NumberRead::kUnreadable, 0},
        UnsignedCase{" 42", 32, 10, kWhole, NumberRead::kUnreadable, 0},
        UnsignedCase{"42 ", 32, 10, kWhole, NumberRead::kUnreadable, 0},
        UnsignedCase{"", 32, 10, kWhole, NumberRead::kUnreadable, 0},
        UnsignedCase{"-", 32, 10, kWhole, NumberRead::kUnreadable, 0},
        UnsignedCase{"+-1", 32, 10, kWhole, NumberRead::kUnreadable, 0}));

// With kLeading a minus sign wraps as in scanf: "-4294967295" in 32 bits is 2^32 - 4294967295 = 1.
// The magnitude has to fit first, so "-4294967296" is out of range and gives the upper limit, not
// 0. "0x" yields the 0 and leaves the x unread, as does "0x1F" in base 10.
INSTANTIATE_TEST_SUITE_P(
    Leading, ReadUnsignedTest,
    ::testing::Values(
        UnsignedCase{" \t42abc", 32, 10, kLeading, NumberRead::kOk, 42},
        UnsignedCase{"2x", 32, 10, kLeading, NumberRead::kOk, 2},
        UnsignedCase{"-1", 32, 10, kLeading, NumberRead::kOk, 0xffffffffu},
        UnsignedCase{"-1", 64, 10, kLeading, NumberRead::kOk, UINT64_MAX},
        UnsignedCase{"-4294967295", 32, 10, kLeading, NumberRead::kOk, 1},
        UnsignedCase{"4294967296", 32, 10, kLeading, NumberRead::kOutOfRange,
                     0xffffffffu},
        UnsignedCase{"-4294967296", 32, 10, kLeading,
                     NumberRead::kOutOfRange, 0xffffffffu},
        UnsignedCase{"0x", 64, 16, kLeading, NumberRead::kOk, 0},
        UnsignedCase{"0x1F", 64, 10, kLeading, NumberRead::kOk, 0},
        UnsignedCase{"x1", 64, 16, kLeading, NumberRead::kUnreadable, 0},
        UnsignedCase{"", 32, 10, kLeading, NumberRead::kUnreadable, 0},
        UnsignedCase{",1", 32, 10, kLeading, NumberRead::kUnreadable, 0}));

struct SignedCase {
  const char* text;
  unsigned bits;
  NumberExtent extent;
  NumberRead result;
  int64_t value;
};

class ReadSignedTest : public ::testing::TestWithParam<SignedCase> {};

TEST_P(ReadSignedTest, ClampsWhatDoesNotFit) {
  const SignedCase& c = GetParam();
  int64_t value = 0;
  EXPECT_EQ(read_signed(c.text, c.bits, 10, &value, c.extent), c.result);
  if (c.result != NumberRead::kUnreadable) {
    EXPECT_EQ(value, c.value);
  }
}

// The limits are not symmetric: -2147483648 still fits 32 bits, 2147483648 does not and is clamped
// to 2147483647. A value beyond even 64 bits is clamped towards its own sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSignedTest,
    ::testing::Values(
        SignedCase{"-17", 32, kWhole, NumberRead::kOk, -17},
        SignedCase{"-17x", 32, kWhole, NumberRead::kUnreadable, 0},
        SignedCase{"-17x", 32, kLeading, NumberRead::kOk, -17},
        SignedCase{"1s", 32, kWhole, NumberRead::kUnreadable, 0},
        SignedCase{"2147483647", 32, kWhole, NumberRead::kOk, INT32_MAX},
        SignedCase{"2147483648", 32, kWhole, NumberRead::kOutOfRange,
                   INT32_MAX},
        SignedCase{"-2147483648", 32, kWhole, NumberRead::kOk, INT32_MIN},
        SignedCase{"-2147483649", 32, kWhole, NumberRead::kOutOfRange,
                   INT32_MIN},
        SignedCase{"-9223372036854775808", 64, kWhole, NumberRead::kOk,
                   INT64_MIN},
        SignedCase{"9223372036854775808", 64, kWhole, NumberRead::kOutOfRange,
                   INT64_MAX},
        SignedCase{"-99999999999999999999", 64, kWhole,
                   NumberRead::kOutOfRange, INT64_MIN},
        SignedCase{"z", 32, kLeading, NumberRead::kUnreadable, 0}));

// No width is passed here: it follows from the type the pointer refers to, and so does the choice
// between signed and unsigned.
TEST(ReadNumberTest, FitsTheTargetType) {
  int secs = 0;
  EXPECT_EQ(read_number("1073741824", &secs), NumberRead::kOk);
  EXPECT_EQ(secs, 1073741824);
  uint16_t port = 0;
  EXPECT_EQ(read_number("70000", &port), NumberRead::kOutOfRange);
  EXPECT_EQ(port, 65535);
  unsigned long long mb = 0;
  // kLeading is what lets -1 wrap to the largest value; read as a whole number it would be out of
  // range.
  EXPECT_EQ(read_number("-1", &mb, 10, NumberExtent::kLeading),
            NumberRead::kOk);
  EXPECT_EQ(mb, ~0ULL);
  uint64_t mask = 0;
  EXPECT_EQ(read_number("0xdeadBEEF", &mask, 16), NumberRead::kOk);
  EXPECT_EQ(mask, 0xdeadbeefu);
  // int8_t is a character type, but the text must be read as a number: -129 is one below the
  // minimum and is clamped to -128.
  int8_t small = 0;
  EXPECT_EQ(read_number("-129", &small), NumberRead::kOutOfRange);
  EXPECT_EQ(small, -128);
}

}  // namespace
