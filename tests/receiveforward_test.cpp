// Source and destination arguments, status rows and the end-of-run rule of
// acqrecv, without threads.
#include "ReceiveForward.h"

#include <gtest/gtest.h>

#include <sstream>

// The option reporters call the program's help text.
void usage() {}

namespace orvan4 {
namespace {

struct SourceCase {
  const char* argument;
  // The value of -c; an argument whose host equals it means slow control instead of UDP.
  const char* controller;
  SourceMode mode;
  const char* host;
  std::vector<unsigned> numbers;
  // The exact messages expected, empty when the argument is accepted in full.
  const char* output;
};

// GoogleTest finds this by the namespace of SourceCase, so it has to stay beside the type. Without
// it a failing case would be shown as raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os) {
  *os << '"' << c.argument << "\" with -c \"" << c.controller << '"';
}

class SourceArgument : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceArgument, ModeHostNumbersAndMessages) {
  const SourceCase& c = GetParam();
  std::ostringstream out;
  // Problems are written to the stream passed in and parsing goes on, so no child process is
  // needed to see them.
  SourceList list = parseSources(c.argument, c.controller, out);
  EXPECT_EQ(list.mode, c.mode);
  EXPECT_EQ(list.host, c.host);
  EXPECT_EQ(list.numbers, c.numbers);
  EXPECT_EQ(out.str(), c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceArgument,
    ::testing::Values(
        SourceCase{"0,1", "", SourceMode::kPcie, "", {0, 1}, ""},
        SourceCase{"0,,1", "", SourceMode::kPcie, "", {0, 1},
                   "### No valid stream number: ,1\n"},
        SourceCase{"", "", SourceMode::kPcie, "", {0}, ""},
        SourceCase{"3x,7", "", SourceMode::kPcie, "", {3, 7}, ""},
        SourceCase{"127.0.0.1:8192,8193", "", SourceMode::kUdp, "127.0.0.1",
                   {8192, 8193}, ""},
        SourceCase{"127.0.0.1", "", SourceMode::kUdp, "127.0.0.1", {8192}, ""},
        SourceCase{"127.0.0.1:70000", "", SourceMode::kUdp, "127.0.0.1",
                   {8192}, "### Invalid port number: 70000\n"},
        SourceCase{"127.0.0.1:99999999999,5", "", SourceMode::kUdp,
                   "127.0.0.1", {5}, "### Invalid port number: 4294967295\n"},
        SourceCase{"127.0.0.1:-1", "", SourceMode::kUdp, "127.0.0.1", {8192},
                   "### Invalid port number: 4294967295\n"},
        SourceCase{"127.0.0.1:2", "127.0.0.1", SourceMode::kSlowControl,
                   "127.0.0.1", {2}, ""},
        SourceCase{"127.0.0.1", "127.0.0.1", SourceMode::kSlowControl,
                   "127.0.0.1", {0}, ""},
        SourceCase{"127.000.0.1:2", "127.0.0.1", SourceMode::kUdp,
                   "127.000.0.1", {2}, ""},
        SourceCase{".:5", "", SourceMode::kUdp, ".", {5}, ""},
        SourceCase{":5.", "", SourceMode::kPcie, "", {5}, ""}));

// The return value tells only whether there was a colon. A bad port is reported and adds nothing,
// yet the call returns true. Port 0 is accepted.
TEST(DestinationArgument, SkipsBadPortsAndRefusesMissingColon) {
  std::vector<Destination> destinations;
  std::ostringstream out;
  EXPECT_TRUE(parseDestination("a:x", &destinations, out));
  EXPECT_TRUE(parseDestination("b:9000", &destinations, out));
  EXPECT_TRUE(parseDestination("c:70000", &destinations, out));
  EXPECT_TRUE(parseDestination("d:0", &destinations, out));
  EXPECT_FALSE(parseDestination("nocolon", &destinations, out));
  // Four of the five calls return true but only b and d are stored. ASSERT ends the test here if
  // the count is off, since the elements are indexed next.
  ASSERT_EQ(destinations.size(), 2u);
  EXPECT_EQ(destinations[0].host, "b");
  EXPECT_EQ(destinations[0].port, 9000u);
  EXPECT_EQ(destinations[1].host, "d");
  EXPECT_EQ(destinations[1].port, 0u);
  EXPECT_EQ(out.str(),
            "### No valid port number: x\n"
            "### Invalid port number: 70000\n"
            "### Expecting <hostname|address>:<port>, got: nocolon\n");
}

TEST(StatusTable, TotalsSwitchToMillionsAbove999999) {
  EXPECT_EQ(formatTotal(0), "0");
  EXPECT_EQ(formatTotal(999999), "999999");
  // One million is the first total shown in millions with one decimal; 123456789 is 123.456789
  // million and rounds to 123.5.
  EXPECT_EQ(formatTotal(1000000), "1.0");
  EXPECT_EQ(formatTotal(123456789), "123.5");
}

TEST(StatusTable, RowsAndHeaderLines) {
  // The arguments are the number of sources and the byte limit, where 0 means no limit.
  StatusTable table(1, 0);
  std::ostringstream out;
  // The row holds port, bytes received, bytes sent, buffer percentage and wrap count. The first
  // report counts from zero, so 2000000 bytes received show as 2.0 MB/s, with a megabyte of 10^6
  // bytes.
  table.report(1, false, {{8192, 2000000, 1000000, 12, 3}}, out);
  EXPECT_EQ(out.str(),
            " Secs | Port | Recvd[MB/s] | Sent[MB/s] | Tot[(M)B] | Sent[(M)B] "
            "| Buf[%]| Wrap \n"
            "------|------|-------------|------------|-----------|-----------"
            "|-------|------\n"
            "    1   8192         2.0          1.0           2.0         1.0"
            "     12       3\n");
  out.str("");
  // Rates come from the difference to the previous report: 2500000 - 2000000 bytes give 0.5 MB/s
  // received, 2000000 - 1000000 give 1.0 sent. The header is not repeated.
  table.report(2, false, {{8192, 2500000, 2000000, 0, 3}}, out);
  EXPECT_EQ(out.str(),
            "    2   8192         0.5          1.0           2.5         2.0"
            "      0       3\n");
  out.str("");
  table.report(21, false, {{8192, 2500000, 2000000, 0, 3}}, out);
  // rfind with position 0 matches only at the very start, so this checks that the header is back,
  // ahead of the row, at second 21.
  EXPECT_EQ(out.str().rfind(" Secs", 0), 0u);
}

// Lost datagrams get a line after the rows in the second they grew, and
// none while they stay as they were.
TEST(StatusTable, LostDatagramsShowWhenTheyGrow) {
  StatusTable table(2, 0);
  // The whole row of the second source. Searching for it skips the header and the first row, so
  // that only the text after the rows is compared.
  const std::string row2 = "    1   8193         0.0          0.0             0           0      0       0\n";
  struct Step {
    // Running totals, not the growth since the last report.
    uint64_t dropped, truncated;
    std::string lines;
  };
  // The steps build on each other because they share one table: {5, 2} after {5, 0} reports only
  // the cut datagrams, and the same pair again reports nothing. When both counts grow, the dropped
  // line comes first.
  const Step steps[] = {
      {0, 0, ""},
      {5, 0, "### Port 8193: the kernel dropped 5 datagrams so far (the socket's receive queue was full)\n"},
      {5, 2, "### Port 8193: 2 datagrams longer than 16384 bytes were cut to that size so far\n"},
      {5, 2, ""},
      {9, 3,
       "### Port 8193: the kernel dropped 9 datagrams so far (the socket's receive queue was full)\n"
       "### Port 8193: 3 datagrams longer than 16384 bytes were cut to that size so far\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.lines);
    std::ostringstream out;
    table.report(1, false, {{8192, 0, 0, 0, 0}, {8193, 0, 0, 0, 0, step.dropped, step.truncated}}, out);
    EXPECT_EQ(out.str().substr(out.str().find(row2) + row2.size()), step.lines);
  }
}

// The history grows with the sources: more than eight keep their own rates,
// under one header.
TEST(StatusTable, ManySourcesKeepTheirOwnHistory) {
  const size_t kSources = 12;
  StatusTable table(kSources, 0);
  std::vector<SourceStatus> status;
  // Every source starts from a different total, so a rate taken against a neighbour's history
  // shows. Source 3 goes from 4000000 to 6000000 bytes, which is 2.0 MB/s; against source 2's
  // 3000000 it would be 3.0.
  for (size_t i = 0; i < kSources; ++i)
    status.push_back({static_cast<int>(i), 1000000 * (i + 1), 0, 0, 0});
  std::ostringstream out;
  table.report(1, false, status, out);
  for (SourceStatus& s : status) s.received += 2000000;
  // Drops the first report with its header; what is parsed below has to be rows only.
  out.str("");
  table.report(2, false, status, out);
  std::istringstream rows(out.str());
  std::string line;
  size_t count = 0;
  while (std::getline(rows, line)) {
    std::istringstream row(line);
    int second = 0, id = -1;
    double receiveRate = 0;
    row >> second >> id >> receiveRate;
    EXPECT_EQ(second, 2) << line;
    EXPECT_EQ(id, static_cast<int>(count)) << line;
    EXPECT_EQ(receiveRate, 2.0) << line;
    ++count;
  }
  EXPECT_EQ(count, kSources);
}

// The run ends after two seconds in a row without any change, once every
// source is done.
TEST(StatusTable, EndsAfterTwoQuietSecondsOnceDone) {
  std::ostringstream out;
  // No byte limit and no stop flag, so quiet seconds alone never end this run.
  StatusTable running(1, 0);
  EXPECT_TRUE(running.report(1, false, {{1, 0, 0, 0, 0}}, out));
  EXPECT_TRUE(running.report(2, false, {{1, 0, 0, 0, 0}}, out));
  EXPECT_TRUE(running.report(3, false, {{1, 0, 0, 0, 0}}, out))
      << "an idle source without limit is not done";

  // The flag says that the run is to stop. In second 2 only the sent count moves, from 5 to 10,
  // and that still counts as a change. Seconds 3 and 4 are the two quiet ones, so the fourth
  // report returns false.
  StatusTable stopping(2, 0);
  EXPECT_TRUE(stopping.report(1, true, {{1, 10, 5, 0, 0}, {2, 0, 0, 0, 0}}, out));
  EXPECT_TRUE(stopping.report(2, true, {{1, 10, 10, 0, 0}, {2, 0, 0, 0, 0}}, out));
  EXPECT_TRUE(stopping.report(3, true, {{1, 10, 10, 0, 0}, {2, 0, 0, 0, 0}}, out));
  EXPECT_FALSE(stopping.report(4, true, {{1, 10, 10, 0, 0}, {2, 0, 0, 0, 0}}, out));

  // With a limit of 100 bytes the source is done once it has received 150. The quiet second 2 came
  // before that and does not help; seconds 4 and 5 are the two that end the run.
  StatusTable limited(1, 100);
  EXPECT_TRUE(limited.report(1, false, {{1, 50, 50, 0, 0}}, out));
  EXPECT_TRUE(limited.report(2, false, {{1, 50, 50, 0, 0}}, out))
      << "below the byte limit the source is not done";
  EXPECT_TRUE(limited.report(3, false, {{1, 150, 150, 0, 0}}, out));
  EXPECT_TRUE(limited.report(4, false, {{1, 150, 150, 0, 0}}, out));
  EXPECT_FALSE(limited.report(5, false, {{1, 150, 150, 0, 0}}, out));
}

}  // namespace
}  // namespace orvan4
