// FileWriter with a board: the board-information chunk and log lines, the
// data-chunk type from the chip's readout mode at every new file, and the
// register snapshot; against the simulated board and an unreachable one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FileWriter.h"
#include "RunFileFormat.h"
#include "SimBoard.h"
#include "consumer_testing.h"

namespace {

using orvan4::FileWriter;
using orvan4::UserData;
using namespace orvan4test;

std::string jsonText(const Chunk& chunk) {
  return chunk.body.substr(0, chunk.body.find('\0'));
}

TEST(FileWriterBoard, UnreachableBoardStillGivesBoardInformation) {
  TempDir dir;
  TestSource source;
  SyncLog log;
  const std::string address = "127.0.0.1:" + std::to_string(freePort(SOCK_STREAM));
  FileWriter writer(&source, address, 0, 0, log);
  writer.setAddDateTime(false);
  const std::string info =
      "{\"ORVAN4\":{\"address\":\"" + address +
      "\",\"chipCount\":0,\"chipId\":4294967295,\"chipIdString\":\"0xFFFFFFFF\","
      "\"chipIndex\":0,\"version\":\"<disconnected>\"}}";
  const std::string text = log.text();
  EXPECT_EQ(text.rfind("ORVAN4-CTRL address: " + address +
                           "\nORVAN4-CTRL version: <disconnected>\n",
                       0),
            0u)
      << text;
  const std::string indented = nlohmann::json::parse(info).dump(2);
  EXPECT_NE(text.find("Board Info (JSON):\n" + indented + "\n"), std::string::npos)
      << text;

  writer.queueUserData(UserData(2, UserData::kJson, "{}"));
  const std::string data = pattern(1024);
  source.push(data);
  writer.start();
  ASSERT_TRUE(writer.startRecording(dir / "nb", 0, false));
  ASSERT_TRUE(writer.stopRecording());
  // The board information first, then the user data, then the data chunks
  // of the fall-back type.
  const size_t padding = 8 - info.size() % 8;
  std::string expected = std::string("ORVAN4\0\0", 8);
  const uint64_t infoHeader = orvan4::O4HDR_BOARDINFO | (info.size() + padding) / 8;
  const uint64_t userHeader = 0x7402000000000001;
  const uint64_t dataHeader = orvan4::O4HDR_TPX4TOATOT | 128;
  expected += std::string(reinterpret_cast<const char*>(&infoHeader), 8) + info +
              std::string(padding, '\0');
  expected += std::string(reinterpret_cast<const char*>(&userHeader), 8) +
              std::string("{}\0\0\0\0\0\0", 8);
  expected += std::string(reinterpret_cast<const char*>(&dataHeader), 8) + data;
  EXPECT_EQ(readFile(dir / "nb-1.dat"), expected);
}

class FileWriterSimBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    orvan4::rpc::PixelChipList chips;
    auto* chip = chips.add_items();
    chip->set_idx(0);
    chip->set_chip_id(0x12AB34CD);
    board.state().setChips(chips);
    board.start();
  }

  orvan4sim::SimBoard board;
  TempDir dir;
  TestSource source;
  SyncLog log;
};

TEST_F(FileWriterSimBoard, BoardInformationFromTheBoard) {
  FileWriter writer(&source, board.address(), 0, 0, log);
  writer.setAddDateTime(false);
  writer.start();
  ASSERT_TRUE(writer.startRecording(dir / "info", 0, false));
  ASSERT_TRUE(writer.stopRecording());
  const std::vector<Chunk> chunks = chunksOf(dir / "info-1.dat");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].type(), orvan4::O4HDR_BOARDINFO);
  const nlohmann::json info = nlohmann::json::parse(jsonText(chunks[0]));
  const nlohmann::json& board4 = info.at("ORVAN4");
  EXPECT_EQ(board4.at("address"), board.address());
  EXPECT_EQ(board4.at("chipCount"), 1);
  EXPECT_EQ(board4.at("chipId"), 0x12AB34CD);
  EXPECT_EQ(board4.at("chipIdString"), "0x12AB34CD");
  EXPECT_EQ(board4.at("chipIndex"), 0);
  EXPECT_NE(board4.at("version"), "<disconnected>");
  EXPECT_EQ(info.dump(), jsonText(chunks[0])) << "compact, keys in order";
}

TEST_F(FileWriterSimBoard, InvalidUtf8FromTheBoardIsReplaced) {
  orvan4::rpc::Version version = board.state().version();
  version.set_product("bad\xff\xfe");
  board.state().setVersion(version);
  FileWriter writer(&source, board.address(), 0, 0, log);
  writer.setAddDateTime(false);
  writer.start();
  ASSERT_TRUE(writer.startRecording(dir / "utf", 0, false));
  ASSERT_TRUE(writer.stopRecording());
  const nlohmann::json info =
      nlohmann::json::parse(jsonText(chunksOf(dir / "utf-1.dat").at(0)));
  EXPECT_EQ(info.at("ORVAN4").at("version").get<std::string>().rfind("'bad\xEF\xBF\xBD", 0), 0u);
}

TEST_F(FileWriterSimBoard, ReadoutModeIsAskedAtEveryFile) {
  FileWriter writer(&source, board.address(), 0, 0, log);
  writer.setAddDateTime(false);
  writer.start();
  const struct {
    orvan4::rpc::Tpx4ReadoutOp mode;
    uint64_t type;
  } files[] = {{orvan4::rpc::TPX4_READOUT_TOA_TOT, orvan4::O4HDR_TPX4TOATOT},
               {orvan4::rpc::TPX4_READOUT_PC24, orvan4::O4HDR_TPX4PC24},
               {orvan4::rpc::TPX4_READOUT_FRAME16, orvan4::O4HDR_TPX4FRAME16}};
  uint64_t handled = 0;
  for (const auto& file : files) {
    board.state().setReadoutMode(0, file.mode);
    ASSERT_TRUE(writer.startRecording(dir / "mode", 1, false));
    source.push(pattern(2048));
    handled += 2048;
    ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == handled; }));
  }
  ASSERT_TRUE(writer.stopRecording());
  const std::vector<std::string> names = writer.getFileNames();
  ASSERT_EQ(names.size(), 3u);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::vector<Chunk> chunks = chunksOf(names[i]);
    ASSERT_EQ(chunks.size(), 2u) << names[i];
    EXPECT_EQ(chunks[1].header, files[i].type | 256) << names[i];
  }

  // A board that cannot tell at a recording's first file gives the
  // fall-back type.
  board.calls().setFault("ReadoutGetConfig",
                         orvan4sim::Fault::status(grpc::StatusCode::INTERNAL, "no"));
  ASSERT_TRUE(writer.startRecording(dir / "mode", 1, false));
  source.push(pattern(2048));
  ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == handled + 2048; }));
  ASSERT_TRUE(writer.stopRecording());
  EXPECT_EQ(chunksOf(writer.getFileNames().back())[1].header,
            orvan4::O4HDR_TPX4TOATOT | 256);
}

// A rollover waits for the board at most a short bound: a board that
// pauses or fails there leaves the new file the mode of the file before,
// with a warning, while the chip meanwhile reports another mode.
TEST_F(FileWriterSimBoard, RolloverKeepsThePreviousModeWhenTheBoardIsLate) {
  const orvan4sim::Fault faults[] = {
      orvan4sim::Fault::delayed(std::chrono::milliseconds(1500)),
      orvan4sim::Fault::status(grpc::StatusCode::INTERNAL, "no")};
  for (size_t run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    board.calls().clearFaults();
    board.state().setReadoutMode(0, orvan4::rpc::TPX4_READOUT_PC24);
    SyncLog runLog;
    FileWriter writer(&source, board.address(), 0, 0, runLog);
    writer.setAddDateTime(false);
    writer.setFileMaxSize(4096);
    writer.setFileChunkSize(4096);
    writer.start();
    const std::string name = dir / ("late" + std::to_string(run));
    ASSERT_TRUE(writer.startRecording(name, 0, false));
    board.calls().setFault("ReadoutGetConfig", faults[run]);
    board.state().setReadoutMode(0, orvan4::rpc::TPX4_READOUT_FRAME16);
    const std::string data = pattern(3 * 4096);
    source.push(data);
    ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == data.size(); }));
    ASSERT_TRUE(writer.stopRecording());

    const std::vector<std::string> names = writer.getFileNames();
    ASSERT_EQ(names.size(), 2u);
    std::string written;
    for (const std::string& file : names) {
      const std::vector<Chunk> chunks = chunksOf(file);
      for (size_t i = 1; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].type(), orvan4::O4HDR_TPX4PC24) << file;
      }
      written += dataOf(chunks);
    }
    EXPECT_EQ(written, data);
    EXPECT_NE(runLog.text().find("### FileWriter4711: no readout mode from the board "
                                 "within 100 ms for \"" + name +
                                 "-2.dat\"; it keeps the mode of the file before (1)\n"),
              std::string::npos)
        << runLog.text();
  }
}

// Small files at a steady rate while the board holds its answer for
// seconds: only the first rollover waits for it (one warning), the others
// take the mode of the file before at once, and the late answer serves a
// later file; the episode's end counts the files that kept the mode. Were
// every rollover to wait its 100 ms, the 40 rollovers would take 4 s,
// longer than the board holds its answer.
TEST_F(FileWriterSimBoard, RolloverWaitsOnceForAPausedBoard) {
  board.state().setReadoutMode(0, orvan4::rpc::TPX4_READOUT_PC24);
  FileWriter writer(&source, board.address(), 0, 0, log);
  writer.setAddDateTime(false);
  writer.setFileMaxSize(4096);
  writer.setFileChunkSize(4096);
  writer.start();
  const std::string name = dir / "paused";
  ASSERT_TRUE(writer.startRecording(name, 0, false));
  orvan4sim::Fault paused = orvan4sim::Fault::delayed(std::chrono::milliseconds(3000));
  paused.times = 1;
  board.calls().setFault("ReadoutGetConfig", paused);
  board.state().setReadoutMode(0, orvan4::rpc::TPX4_READOUT_FRAME16);
  uint64_t handled = 0;
  for (int file = 0; file < 41; ++file) {
    source.push(pattern(4096, file));
    handled += 4096;
    ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == handled; }));
  }
  // The board answers again: a later file takes the chip's new mode, and
  // the episode's end names it as the writer opens it. Files keep coming,
  // one every 20 ms, until then; each file is read once it is closed.
  const std::string again = "readout mode from the board again for \"";
  int file = 41;
  ASSERT_TRUE(waitFor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.push(pattern(4096, file++));
    handled += 4096;
    return waitFor([&] { return writer.bytesHandled() == handled; }) &&
           log.text().find(again) != std::string::npos;
  })) << log.text();
  // The file named there takes the next block.
  source.push(pattern(4096, file));
  handled += 4096;
  ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == handled; }));
  ASSERT_TRUE(writer.stopRecording());
  const std::string text = log.text();
  const size_t at = text.find(again) + again.size();
  const std::vector<Chunk> renewed = chunksOf(text.substr(at, text.find('"', at) - at));
  const auto data = std::find_if(renewed.rbegin(), renewed.rend(),
                                 [](const Chunk& chunk) { return (chunk.header >> 60) == 0; });
  ASSERT_NE(data, renewed.rend()) << text;
  EXPECT_EQ(data->type(), orvan4::O4HDR_TPX4FRAME16);
  // One line for the whole pause: a rollover that waited for the board
  // would say so again.
  size_t warnings = 0;
  for (size_t at = text.find("no readout mode from the board"); at != std::string::npos;
       at = text.find("no readout mode from the board", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;
  EXPECT_NE(text.find("### FileWriter4711: no readout mode from the board within 100 ms for \"" +
                      name + "-2.dat\"; it keeps the mode of the file before (1)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" files kept the mode of the file before\n"), std::string::npos) << text;
}

TEST_F(FileWriterSimBoard, StreamTemplateWinsOverTheReadoutMode) {
  const uint64_t custom = orvan4::O4HDR_FRAME8_BOTTOM | (uint64_t{7} << 32);
  board.state().setReadoutMode(0, orvan4::rpc::TPX4_READOUT_PC24);
  FileWriter writer(&source, board.address(), 0, custom, log);
  writer.setAddDateTime(false);
  writer.start();
  ASSERT_TRUE(writer.startRecording(dir / "tmpl", 0, false));
  source.push(pattern(1024));
  ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == 1024; }));
  ASSERT_TRUE(writer.stopRecording());
  EXPECT_EQ(chunksOf(dir / "tmpl-1.dat").back().header, custom | 128);
  EXPECT_EQ(board.calls().count("ReadoutGetConfig"), 0u);
}

TEST_F(FileWriterSimBoard, RegisterSnapshotFollowsTheUserData) {
  FileWriter writer(&source, board.address(), 0, 0, log);
  writer.setAddDateTime(false);
  writer.queueUserData(UserData(1, UserData::kBinary, "abc"));
  writer.start();
  ASSERT_TRUE(writer.startRecording(dir / "cfg", 0, true));
  EXPECT_NE(log.text().find("Reading Timepix4 configuration...done\n"), std::string::npos);
  source.push(pattern(512));
  ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == 512; }));
  ASSERT_TRUE(writer.stopRecording());
  const std::vector<Chunk> chunks = chunksOf(dir / "cfg-1.dat");
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].type(), orvan4::O4HDR_BOARDINFO);
  EXPECT_EQ(chunks[1].type(), 0x7001000000000000u);
  EXPECT_EQ(chunks[2].type(), orvan4::O4HDR_TPX4CFG);
  EXPECT_EQ(chunks[2].body.size(), 268912u);  // every instance, no pixel groups
  // The first record: REG_ROUTER_BOT instance 0, 2 bytes wide.
  EXPECT_EQ(word(chunks[2].body, 0), 0x0000000200004000u);
  EXPECT_EQ(chunks[3].type(), orvan4::O4HDR_TPX4TOATOT);
}

}  // namespace
