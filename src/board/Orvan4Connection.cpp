/*
 * Talks to the board controller over gRPC. The constructor opens the channel and reads the
 * identity; the peripheral and data stream stubs exist only once that has found the board
 * connected. Later calls pass their status to succeeded(), which prints failures to out_ and folds
 * repeats into one summary. A separate time mark, kept by mayCall() and noteOutcome(), holds calls
 * back after a timeout. The register lookups are static, walk the table at the end and share one
 * current selection among all connections.
 */
#include "Orvan4Connection.h"

#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "TableLookup.h"

namespace orvan4 {

namespace {

// Stands as the controller version from construction until the identity has been read, and again
// after closeConnection().
const char kDisconnected[] = "<disconnected>";

// Board register offsets read at connection for the gateware version.
const uint32_t kFirmwareVersionOffset = 0x00;
const uint32_t kBitfileDateOffset = 0x7C;

// Steady-clock nanoseconds, never 0 (0 marks a board that answers).
int64_t steadyNow() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  return ns == 0 ? 1 : ns;
}

// Pads to at least two digits, so 7 gives "07". It uses a stream of its own, so the fill character
// does not leak into the caller's stream.
std::string twoDigits(uint32_t v) {
  std::ostringstream s;
  s << std::setw(2) << std::setfill('0') << v;
  return s.str();
}

}  // namespace

const orvan4reg_s* Orvan4Connection::_pCurrentReg = nullptr;
// The one record used for every offset that is not in the table; selecting such an offset
// overwrites its offset field.
orvan4reg_s Orvan4Connection::_undefReg = {0, "<undefined>", "<no descr>"};

Orvan4Connection::Orvan4Connection(const std::string& address, std::ostream& out)
    : controllerAddress_(address), controllerVersion_(kDisconnected), out_(out) {
  // An address holding a colon is taken to name its port already; "board" becomes "board:50051".
  if (controllerAddress_.find(':') == std::string::npos) controllerAddress_ += ":50051";
  // This does not connect yet; the first call made by readIdentity() does.
  channel_ = grpc::CreateChannel(controllerAddress_, grpc::InsecureChannelCredentials());
  controlStub_ = rpc::ControlInfo::NewStub(channel_);
  readIdentity();
}

Orvan4Connection::~Orvan4Connection() {
  {
    // endEpisode() needs the lock and may still print a summary, so the output stream must outlive
    // this object.
    std::lock_guard<std::mutex> lock(episodeMutex_);
    endEpisode();
  }
  closeConnection();
}

void Orvan4Connection::readIdentity() {
  // One deadline for all identity reads: a board that answers each call
  // slowly holds its user up once, not once per call.
  identityDeadline_ = std::chrono::system_clock::now() + kCallDeadline;
  readIdentityCalls();
  // Back to the epoch, which callDeadline() takes as no shared deadline. If the old time stayed,
  // callDeadline() would go on returning it after it had passed.
  identityDeadline_ = {};
}

void Orvan4Connection::readIdentityCalls() {
  rpc::Version version, firmware;
  rpc::Int64Value serial;
  using Stub = rpc::ControlInfo::Stub;
  // A failed call leaves its reply empty; an unreachable board shows below.
  unaryCall(*controlStub_, &Stub::GetVersion, rpc::Empty(), &version);
  unaryCall(*controlStub_, &Stub::GetFirmwareVersion, rpc::Empty(), &firmware);
  unaryCall(*controlStub_, &Stub::GetSerial, rpc::Empty(), &serial);
  // Checked only after the calls above, because they are what brings the channel up; the check
  // itself does not start a connection.
  if (!isConnected()) {
    closeConnection();
    return;
  }
  controllerVersion_ = "'" + version.product() + "' Version " + std::to_string(version.majr()) +
                       "." + std::to_string(version.minr()) + "." +
                       std::to_string(version.patch()) + ", Build: " + version.build_date();
  controllerCommitInfo_ = version.commit_info();
  firmwareVersion_ = "'" + firmware.product() + "' Version -.-.-, Build: " + firmware.build_date();
  firmwareCommitInfo_ = firmware.commit_info();
  readGatewareVersion();
  serialNumber_ = serial.value();
  // The status is not looked at: without a reply the chip list is empty, numberOfChips() is 0 and
  // the lookups by position return their out-of-range values.
  unaryCall(*controlStub_, &Stub::GetPixelChipInfo, rpc::Empty(), &chips_);
  // Made only for a connected board. readChipboardAdc(), config10GbE() and getStreamConfig() test
  // these stubs for null before they use them.
  peripheralStub_ = rpc::Peripheral::NewStub(channel_);
  dataStreamStub_ = rpc::DataStream::NewStub(channel_);
}

// Sets the text only when both registers were read; otherwise gatewareVersion_ keeps what it had.
void Orvan4Connection::readGatewareVersion() {
  uint32_t version = 0, date = 0;
  if (!readOrvanReg(kFirmwareVersionOffset, &version)) return;
  if (!readOrvanReg(kBitfileDateOffset, &date)) return;
  // The date is packed from the top bit down: day 5 bits, month 4, year since 2000 6, hour 5,
  // minute 6, second 6. For example, 0x72AE9787 gives day 14, month 5, year 23 and 09:30:07,
  // printed as 2023-05-14 09:30:07.
  const uint32_t day = date >> 27, month = (date >> 23) & 0xF, year = (date >> 17) & 0x3F;
  const uint32_t hour = (date >> 12) & 0x1F, minute = (date >> 6) & 0x3F, second = date & 0x3F;
  std::ostringstream s;
  // std::hex stays in force on a stream, so std::dec must come before the year, or 2023 would
  // print as 7E7.
  s << "0x" << std::uppercase << std::hex << version << std::dec << "  Date: " << 2000 + year
    << "-" << twoDigits(month) << "-" << twoDigits(day) << " " << twoDigits(hour) << ":"
    << twoDigits(minute) << ":" << twoDigits(second);
  gatewareVersion_ = s.str();
}

bool Orvan4Connection::isConnected() const {
  // Only READY counts, so a channel that is idle or still connecting reads as not connected. The
  // false argument keeps the query from starting a connection.
  return channel_ && answering() && channel_->GetState(false) == GRPC_CHANNEL_READY;
}

void Orvan4Connection::setRetryInterval(std::chrono::milliseconds interval) {
  retryIntervalNs_ = std::chrono::nanoseconds(interval).count();
}

// Decides whether a call may go out. With a 10 s interval and a timeout marked at 100 s, calls are
// refused until 110 s; then one caller moves the mark to its own time and goes ahead. A thread
// that read the same old mark loses the exchange and is refused.
bool Orvan4Connection::mayCall() {
  int64_t since = notAnsweringSince_.load();
  if (since == 0) return true;
  const int64_t now = steadyNow();
  if (now - since < retryIntervalNs_.load()) return false;
  // Taking the retry re-arms the mark, so that calls made while it is out
  // still fail at once.
  return notAnsweringSince_.compare_exchange_strong(since, now);
}

// Only a timeout sets the mark; any other status, errors included, clears it. The UNAVAILABLE made
// by notAnswering() must therefore not be passed in here, or the mark would be lost without a call
// having been made.
void Orvan4Connection::noteOutcome(const grpc::Status& status) {
  notAnsweringSince_ =
      status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? steadyNow() : 0;
}

std::chrono::system_clock::time_point Orvan4Connection::callDeadline() const {
  if (identityDeadline_ != std::chrono::system_clock::time_point{}) return identityDeadline_;
  return std::chrono::system_clock::now() + kCallDeadline;
}

// Dropping channel_ is what makes isConnected() false from here on. The stubs are left as they
// are.
void Orvan4Connection::closeConnection() {
  channel_.reset();
  controllerVersion_ = kDisconnected;
}

void Orvan4Connection::failure(const std::string& where, const std::string& message) const {
  out_ << "### " << where << ": " << message << std::endl;
}

void Orvan4Connection::notConnected(const std::string& where) const {
  failure(where, "not connected to the board");
}

// Builds a status without calling the board. The text holds no time of day or count, so repeats
// compare equal in succeeded() and fold into one episode.
grpc::Status Orvan4Connection::notAnswering() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "board not answering (an earlier call timed out after " +
                          std::to_string(kCallDeadline.count()) + " s)");
}

// Prints the first failure of a run and only counts those that follow with the same place and
// message. Three equal failures and then a success print the message once and then "failed 3 times
// in a row". Any success or different failure ends the run, whichever call it came from. With
// failureEpisodes_ off, each failure is printed.
bool Orvan4Connection::succeeded(const grpc::Status& status, const std::string& where) const {
  std::lock_guard<std::mutex> lock(episodeMutex_);
  if (!status.ok() && failureEpisodes_ && episodeFailures_ > 0 &&
      where == episodeWhere_ && status.error_message() == episodeMessage_) {
    ++episodeFailures_;
    return false;
  }
  endEpisode();
  if (status.ok()) return true;
  failure(where, status.error_message());
  episodeWhere_ = where;
  episodeMessage_ = status.error_message();
  episodeFailures_ = 1;
  return false;
}

// The caller must hold episodeMutex_. A run of one prints nothing here, since succeeded() has
// already reported it.
void Orvan4Connection::endEpisode() const {
  if (episodeFailures_ > 1) {
    failure(episodeWhere_, "failed " + std::to_string(episodeFailures_) +
                               " times in a row (\"" + episodeMessage_ + "\")");
  }
  episodeFailures_ = 0;
}

// Does not go through succeeded(), so a probe prints nothing and leaves a running episode alone.
// Other errors count as answering, because the question is whether the board responds, not whether
// the call worked.
bool Orvan4Connection::stillAnswering() {
  rpc::Version version;
  const grpc::StatusCode code =
      unaryCall(*controlStub_, &rpc::ControlInfo::Stub::GetVersion, rpc::Empty(), &version)
          .error_code();
  return code != grpc::StatusCode::DEADLINE_EXCEEDED && code != grpc::StatusCode::UNAVAILABLE;
}

// Reads and writes share this one label, so a failed read followed by a failed write with the same
// message counts as one episode.
bool Orvan4Connection::regMapAccess(const rpc::RegMapActionList& request,
                                    rpc::RegMapValueList* reply) {
  return succeeded(
      unaryCall(*controlStub_, &rpc::ControlInfo::Stub::RegMapAccess, request, reply),
      "ControlInfo::RegMapAccess()");
}

// digits is a minimum width: hex(0x7C, 4) gives "007C", while a longer value is printed in full.
std::string Orvan4Connection::hex(uint64_t value, int digits) {
  std::ostringstream s;
  s << std::uppercase << std::hex << std::setw(digits) << std::setfill('0') << value;
  return s.str();
}

int Orvan4Connection::numberOfChips() const { return chips_.items_size(); }

// position counts entries of the chip list from 0; the result is the index the board reported for
// that entry, which need not equal position.
int Orvan4Connection::chipIndex(int position) const {
  if (position < 0 || position >= chips_.items_size()) return -1;
  return static_cast<int>(chips_.items(position).idx());
}

uint32_t Orvan4Connection::chipId(int position) const {
  if (position < 0 || position >= chips_.items_size()) return 0;
  return chips_.items(position).chip_id();
}

int Orvan4Connection::chipRevision(int position) const {
  if (position < 0 || position >= chips_.items_size()) return -1;
  return chips_.items(position).revision();
}

// Clears *value first, so a failed read leaves 0 and not the caller's old content.
bool Orvan4Connection::readOrvanReg(uint32_t offset, uint32_t* value) {
  *value = 0;
  rpc::RegMapActionList request;
  rpc::RegMapAction* action = request.add_items();
  action->set_oper(rpc::READ);
  action->set_addr(_regOffset + offset);
  rpc::RegMapValueList reply;
  if (!regMapAccess(request, &reply)) return false;
  // A call can succeed and still bring no items, and items(0) must not be used on an empty list.
  if (reply.items_size() == 0) {
    failure("ControlInfo::RegMapAccess()", "reply holds no value");
    return false;
  }
  *value = reply.items(0).value();
  return true;
}

bool Orvan4Connection::writeOrvanReg(uint32_t offset, uint32_t value, uint32_t mask) {
  rpc::RegMapActionList request;
  rpc::RegMapAction* action = request.add_items();
  // A mask of 0 selects a plain write of the whole value. Otherwise value and mask go out together
  // as one MODIFY: value 0x05 with mask 0x0F is sent as given, with no read or masking on this
  // side.
  if (mask != 0) {
    action->set_oper(rpc::MODIFY);
    action->set_mask(mask);
  } else {
    action->set_oper(rpc::WRITE);
  }
  action->set_addr(_regOffset + offset);
  action->set_value(value);
  rpc::RegMapValueList reply;
  return regMapAccess(request, &reply);
}

// Reads the whole table in a single request. The keys of the result are the addresses found in the
// reply, which was asked for with _regOffset added, so they are not necessarily the table's
// offsets. If an address comes twice, the last value stays.
std::map<uint32_t, uint32_t> Orvan4Connection::readOrvanRegAll() {
  rpc::RegMapActionList request;
  // The table has no stored length; the entry with the empty name ends it and must stay last.
  for (const orvan4reg_s* reg = ORVAN4_REG; reg->name[0] != '\0'; ++reg) {
    rpc::RegMapAction* action = request.add_items();
    action->set_oper(rpc::READ);
    action->set_addr(_regOffset + reg->offset);
  }
  rpc::RegMapValueList reply;
  // A failed call still reports the count mismatch and yields what came back.
  regMapAccess(request, &reply);
  if (reply.items_size() != request.items_size()) {
    failure("readOrvanRegAll()", "received " + std::to_string(reply.items_size()) +
                                     " values, expected " + std::to_string(request.items_size()));
  }
  std::map<uint32_t, uint32_t> values;
  for (const rpc::RegMapValue& item : reply.items()) values[item.addr()] = item.value();
  return values;
}

bool Orvan4Connection::resetChips() {
  rpc::Empty reply;
  return succeeded(
      unaryCall(*controlStub_, &rpc::ControlInfo::Stub::ResetPixelChips, rpc::Empty(), &reply),
      "ControlInfo::ResetPixelChips()");
}

bool Orvan4Connection::readChipboardAdc(float* value) {
  *value = 0;
  if (!peripheralStub_) {
    notConnected("Peripheral::SenseNow()");
    return false;
  }
  rpc::StringList request;
  // Just one sensor is asked for, which is why the first data point of the reply is taken as its
  // value.
  request.add_items("carrier/adc/volt");
  rpc::DataPointList reply;
  if (!succeeded(unaryCall(*peripheralStub_, &rpc::Peripheral::Stub::SenseNow, request, &reply),
                 "Peripheral::SenseNow()")) {
    return false;
  }
  if (reply.items_size() == 0) {
    failure("Peripheral::SenseNow()", "reply holds no data point");
    return false;
  }
  *value = reply.items(0).value().float_value();
  return true;
}

// An unknown word is refused before anything is sent. The action is part of the label given to
// succeeded(), so failures of different actions are never folded together.
bool Orvan4Connection::shutdownAction(const std::string& action) {
  const serviceaction_s* known = findServiceAction(action);
  if (!known) {
    failure("Unknown 'action' identifier", action);
    return false;
  }
  rpc::ShutdownRequest request;
  request.set_action(known->request);
  rpc::Empty reply;
  return succeeded(unaryCall(*controlStub_, &rpc::ControlInfo::Stub::Shutdown, request, &reply),
                   "ControlInfo::Shutdown(" + action + ")");
}

// The match is exact and case-sensitive, so "Stop" finds nothing. The result points into the
// constant table and must not be freed.
const serviceaction_s* Orvan4Connection::findServiceAction(const std::string& word) {
  for (const serviceaction_s& entry : SERVICE_ACTIONS) {
    if (word == entry.word) return &entry;
  }
  return nullptr;
}

// The addresses are passed on as text and not parsed here; the status of the call is the only
// feedback on them.
bool Orvan4Connection::config10GbE(int linkIndex, const std::string& sourceIp,
                                   const std::string& destIp, int port) {
  if (!dataStreamStub_) {
    notConnected("DataStream::ConfigXGbe()");
    return false;
  }
  rpc::XGbeConfig request;
  request.set_idx(linkIndex);
  request.set_ignorelockstate(false);
  rpc::XGbeLinkConfig* primary = request.mutable_primary();
  primary->set_source_ip(sourceIp);
  primary->set_dest_ip(destIp);
  primary->set_port(port);
  rpc::Empty reply;
  return succeeded(
      unaryCall(*dataStreamStub_, &rpc::DataStream::Stub::ConfigXGbe, request, &reply),
      "DataStream::ConfigXGbe()");
}

// Without a stub it returns before touching *config.
bool Orvan4Connection::getStreamConfig(rpc::LinkConfigList* config) {
  if (!dataStreamStub_) {
    notConnected("DataStream::GetConfig()");
    return false;
  }
  return succeeded(
      unaryCall(*dataStreamStub_, &rpc::DataStream::Stub::GetConfig, rpc::Empty(), config),
      "DataStream::GetConfig()");
}

// The two overloads without info only look a register up; those with info also change the current
// selection.
const orvan4reg_s* Orvan4Connection::selectOrvanRegister(const char* name) {
  return findExactName(ORVAN4_REG, name);
}

const orvan4reg_s* Orvan4Connection::selectOrvanRegister(int offset) {
  for (const orvan4reg_s* reg = ORVAN4_REG; reg->name[0] != '\0'; ++reg) {
    // Widened so that a negative offset matches nothing. Compared as unsigned, -1 would turn into
    // 0xFFFFFFFF.
    if (static_cast<int64_t>(reg->offset) == offset) return reg;
  }
  return nullptr;
}

// When nothing matches, the earlier selection is lost: orvanRegName() then gives "" and
// orvanRegAddress() gives -1.
bool Orvan4Connection::selectOrvanRegister(const char* name, std::string& info) {
  // Any prefix counts here, the empty text included.
  _pCurrentReg = findNameOrPrefix(ORVAN4_REG, name ? name : "", 0, &info);
  if (!_pCurrentReg) return false;
  info = orvanRegInfoString(_pCurrentReg, true);
  return true;
}

// Succeeds for any offset. 0x200 is not in the table, so it selects the shared placeholder, and
// info becomes name=<undefined> address=0x0200 "<no descr>". The next unknown offset changes that
// same record.
bool Orvan4Connection::selectOrvanRegister(int offset, std::string& info) {
  const orvan4reg_s* found = selectOrvanRegister(offset);
  if (!found) {
    _undefReg.offset = static_cast<uint32_t>(offset);
    found = &_undefReg;
  }
  _pCurrentReg = found;
  info = orvanRegInfoString(found, true);
  return true;
}

// The verbose form reads name=SFP_CONFIG address=0x0060 "SFP configuration". The short form pads
// names to 24 characters for a column; longer ones, such as CH0_TRANSCEIVER_CONTROL_WRITE, are not
// cut and push their address to the right.
std::string Orvan4Connection::orvanRegInfoString(const orvan4reg_s* reg, bool verbose) {
  if (!reg) return "";
  std::ostringstream s;
  if (verbose) {
    s << "name=" << reg->name << " address=0x";
  } else {
    s << std::left << std::setw(24) << reg->name << " 0x";
  }
  s << hex(reg->offset, 4) << " \"" << reg->description << "\"";
  return s.str();
}

// Being static, it has no connection's out_ to use and writes to standard output, flushing once at
// the end.
void Orvan4Connection::listAllOrvanRegisters() {
  for (const orvan4reg_s* reg = ORVAN4_REG; reg->name[0] != '\0'; ++reg) {
    std::cout << orvanRegInfoString(reg, false) << "\n";
  }
  std::cout.flush();
}

std::string Orvan4Connection::orvanRegName() { return _pCurrentReg ? _pCurrentReg->name : ""; }

// -1 means nothing is selected; 0 is a real address, that of FIRMWARE_VERSION.
int Orvan4Connection::orvanRegAddress() {
  return _pCurrentReg ? static_cast<int>(_pCurrentReg->offset) : -1;
}

// The size is part of the type, so adding an action means raising the 4 here and in the
// declaration. findServiceAction() compares against the first field of each entry.
const std::array<serviceaction_s, 4> SERVICE_ACTIONS = {{
    {"stop", rpc::STOP_SERVICE, "Stop RPC service"},
    {"restart", rpc::RESTART_SERVICE, "Restart RPC service"},
    {"shutdown", rpc::SHUTDOWN, "Power off ORVAN4"},
    {"reboot", rpc::REBOOT, "Reboots ORVAN4"},
}};

// The board's own registers, in the board's order.
const orvan4reg_s ORVAN4_REG[] = {
    {0x00, "FIRMWARE_VERSION", "Firmware version register"},
    {0x04, "TRIGGER_CONTROL", "Trigger mode, reset, start/stop auto, etc"},
    {0x08, "TRIGGER_FREQUENCY", "Trigger frequency"},
    {0x0C, "TRIGGER_PERIOD", "Trigger period"},
    {0x10, "EXTERNAL_TRIGGER_COUNTER", "External trigger counter"},
    {0x14, "EXTERNAL_SHUTTER_COUNTER", "Frequency register"},
    {0x18, "FAN_CONTROL", "Fan speed control"},
    {0x1C, "FAN_READ", "Fan speed readback"},
    {0x20, "MAC_SRC1_MSB", "MSB bits (47 downto 16) of MAC address of first SFP (J33)"},
    {0x24, "MAC_SRC1_LSB", "LSB bits (15 downto 16) of MAC address of first SFP (J33)"},
    {0x28, "MAC_SRC2_MSB", "MSB bits (47 downto 16) of MAC address of second SFP (J34)"},
    {0x2C, "MAC_SRC2_LSB", "LSB bits (15 downto 0) of MAC address of second SFP (J34)"},
    {0x30, "MAC_DST1_MSB", "MSB bits (47 downto 16) of MAC address of PC connected to first SFP (J33)"},
    {0x34, "MAC_DST1_LSB", "LSB bits (15 downto 16) of the MAC address of PC connected to first SFP (J33)"},
    {0x38, "MAC_DST2_MSB", "MSB bits (47 downto 16) of the MAC address of PC connected to second SFP (J34)"},
    {0x3C, "MAC_DST2_LSB", "LSB bits (15 downto 0) of the MAC address of PC connected to second SFP (J34)"},
    {0x40, "IP_SRC1", "IP address of first SFP(J33)"},
    {0x44, "IP_SRC2", "IP address of second SFP(J34)"},
    {0x48, "IP_DST1", "IP address of PC connected to first SFP(J33)"},
    {0x4C, "IP_DST2", "IP address of PC connected to second SFP(J34)"},
    {0x50, "PORT_SRC1", "Port number of first SFP(J33)"},
    {0x54, "PORT_SRC2", "Port number of second SFP(J34)"},
    {0x58, "PORT_DST1", "Port number of PC connected to first SFP(J33)"},
    {0x5C, "PORT_DST2", "Port number of PC connected to second SFP(J34)"},
    {0x60, "SFP_CONFIG", "SFP configuration"},
    {0x64, "EMULATOR_CTRL", "Emulator control"},
    {0x68, "SC_TX_DATA", "Slowcontrol TX fifo interfaced, wr_en triggered by the strobe"},
    {0x6C, "SC_RX_DATA", "Slowcontrol RX fifo interfaced, rd_en triggered by the strobe"},
    {0x70, "SC_CTRL", "SC control"},
    {0x74, "SC_STATUS", "SC status"},
    {0x78, "DELAY_CONTROL", "Channel A and B delay 5ps increment"},
    {0x7C, "FPGA_BITFILE_DATE", "Firmware build date"},
    {0x80, "CH0_TRANSCEIVER_CONTROL_WRITE", "Chan-0 Transceiver Control (write)"},
    {0x84, "CH0_TRANSCEIVER_CONTROL_READ", "Chan-0 Transceiver Control (read)"},
    {0x88, "CH1_TRANSCEIVER_CONTROL_WRITE", "Chan-1 Transceiver Control (write)"},
    {0x8C, "CH1_TRANSCEIVER_CONTROL_READ", "Chan-1 Transceiver Control (read)"},
    {0x90, "SHUTTER_MONITOR", "Indicates the auto shutter is busy"},
    {0x94, "SHUTTER_COUNTER", "Number of shutters (also external)"},
    {0x98, "T0_SYNC_COUNTER", "Number of T0 syncs (also external)"},
    {0x9C, "SHUTTER_CONTROL", "Control of the shutter"},
    {0xA0, "SHUTTER_FREQUENCY", "Shutter frequency in 25ns increments"},
    {0xA4, "SHUTTER_PERIOD", "Shutter period in 25ns increments"},
    {0xA8, "SHUTTER_NUMBER", "Number of shutter pulses"},
    {0, "", ""},
};

}  // namespace orvan4
