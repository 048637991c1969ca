// The RPC schema's wire contract where a peer would notice a slip: field
// numbers and their gaps, oneof presence at zero values, packed repeated
// fields, enum values with gaps, and the services' method tables.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.pb.h"
#include "control.grpc.pb.h"
#include "daq.grpc.pb.h"
#include "peripheral.grpc.pb.h"
#include "pixelchip.grpc.pb.h"

namespace rpc = orvan4::rpc;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

namespace {

// Number and wire type of one encoded field. Equality compares both, so that a whole vector of
// these can be checked against the expected layout with one EXPECT_EQ.
struct WireField {
  int number;
  int wireType;
  bool operator==(const WireField& o) const { return number == o.number && wireType == o.wireType; }
};

// Lets gtest print a mismatch as {number,type} pairs. It sits in the same namespace as WireField
// so that argument-dependent lookup finds it from inside gtest.
std::ostream& operator<<(std::ostream& os, const WireField& f) {
  return os << "{" << f.number << "," << f.wireType << "}";
}

// The top-level fields of an encoded message, in the order they travel.
std::vector<WireField> wireFields(const std::string& bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::vector<WireField> fields;
  // ReadTag() gives 0 at the end of the input and on a malformed tag, and 0 is no valid tag, so
  // either ends the loop.
  while (uint32_t tag = in.ReadTag()) {
    fields.push_back({static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)),
                      static_cast<int>(WireFormatLite::GetTagWireType(tag))});
    // Skipping the payload puts the stream on the next top-level tag; a submessage is passed over
    // whole, so its own fields are not listed. On a truncated payload the loop stops, and the
    // field whose tag was read is already in the result.
    if (!WireFormatLite::SkipField(&in, tag)) break;
  }
  return fields;
}

// Held as int, the type WireField stores; a tag is the field number shifted left by three, or'ed
// with one of these.
constexpr int kVarint = WireFormatLite::WIRETYPE_VARINT;
constexpr int kLengthDelimited = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

}  // namespace

// Looks each file up in the pool of compiled-in descriptors by the name protoc registered, which
// must equal the name other files import. The counts cover top-level declarations; nested enums
// and messages do not add to them.
TEST(SchemaFiles, RegisterUnderTheirImportNames) {
  struct Case {
    const char* file;
    int enums, messages, services;
  } cases[] = {{"common.proto", 0, 22, 0},
               {"control.proto", 9, 20, 3},
               {"peripheral.proto", 2, 7, 1},
               {"pixelchip.proto", 8, 26, 1},
               {"daq.proto", 0, 11, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const google::protobuf::FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(c.file);
    // Fatal because the lines below dereference f. It leaves the whole test, so the cases after a
    // missing file are not run.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "orvan4.rpc");
    EXPECT_EQ(f->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->enum_type_count(), c.enums);
    EXPECT_EQ(f->message_type_count(), c.messages);
    EXPECT_EQ(f->service_count(), c.services);
    if (std::string(c.file) != "common.proto") {
      ASSERT_EQ(f->dependency_count(), 1);
      EXPECT_EQ(f->dependency(0)->name(), "common.proto");
    }
  }
}

// Descriptor::field(i) counts in declaration order, not by number: index 4 holds number 7 and
// index 5 holds number 6. Reordering the declarations would fail this test although the encoding
// stayed the same.
TEST(SchemaVersion, CommitInfoIsSixAndBuildDateSevenDeclaredFirst) {
  const Descriptor* d = rpc::Version::descriptor();
  ASSERT_EQ(d->field_count(), 6);
  EXPECT_EQ(d->field(4)->name(), "build_date");
  EXPECT_EQ(d->field(4)->number(), 7);
  EXPECT_EQ(d->field(5)->name(), "commit_info");
  EXPECT_EQ(d->field(5)->number(), 6);
  // Number 5 is a gap: the message has six fields but numbers running up to 7.
  EXPECT_EQ(d->FindFieldByNumber(5), nullptr);

  rpc::Version v;
  v.set_commit_info("c");
  // 0x32 is 6 << 3 | 2, field 6 as length-delimited, followed by the length 1 and the text. The
  // literal is split because c is a hex digit, and "\x01c" would be read as the single escape
  // 0x1c.
  EXPECT_EQ(v.SerializeAsString(), std::string("\x32\x01" "c", 3));
  v.Clear();
  v.set_build_date("b");
  // 0x3a is 7 << 3 | 2. The literal is split for the same reason, b being a hex digit too.
  EXPECT_EQ(v.SerializeAsString(), std::string("\x3a\x01" "b", 3));
}

// Field numbers that peers depend on, gaps included.
TEST(SchemaFieldNumbers, MatchTheWireContract) {
  struct Case {
    const char* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
  } cases[] = {
      {"orvan4.rpc.RegMapActionList", "items", 1, FieldDescriptor::TYPE_MESSAGE},
      {"orvan4.rpc.RegMapValueList", "items", 2, FieldDescriptor::TYPE_MESSAGE},
      {"orvan4.rpc.RegMapAction", "mask", 4, FieldDescriptor::TYPE_UINT32},
      {"orvan4.rpc.XGbeConfig", "ignoreLockState", 10, FieldDescriptor::TYPE_BOOL},
      {"orvan4.rpc.OpticalLinkConfig", "link_speed", 4, FieldDescriptor::TYPE_FLOAT},
      {"orvan4.rpc.Value", "type", 2, FieldDescriptor::TYPE_ENUM},
      {"orvan4.rpc.DataPoint", "valid", 4, FieldDescriptor::TYPE_BOOL},
      {"orvan4.rpc.MetaData", "role", 5, FieldDescriptor::TYPE_ENUM},
      {"orvan4.rpc.ReadRegRequest", "addr", 2, FieldDescriptor::TYPE_INT32},
      {"orvan4.rpc.ReadRegReply", "data", 5, FieldDescriptor::TYPE_BYTES},
      {"orvan4.rpc.WriteRegRequest", "data", 5, FieldDescriptor::TYPE_BYTES},
      {"orvan4.rpc.SimpleReadRequest", "addr", 2, FieldDescriptor::TYPE_UINT32},
      {"orvan4.rpc.Tpx4PixelConfig", "config", 3, FieldDescriptor::TYPE_BYTES},
      {"orvan4.rpc.Tpx4TestPulseConfig", "period_on_us", 10, FieldDescriptor::TYPE_FLOAT},
      {"orvan4.rpc.Tpx4ReadoutConfig", "mode", 2, FieldDescriptor::TYPE_ENUM},
      {"orvan4.rpc.Tpx4Packets", "packets", 2, FieldDescriptor::TYPE_UINT64},
      {"orvan4.rpc.SInt32Value", "value", 1, FieldDescriptor::TYPE_SINT32},
      {"orvan4.rpc.ChipSintValue", "value", 2, FieldDescriptor::TYPE_SINT32},
      {"orvan4.rpc.Stream", "custom_header", 5, FieldDescriptor::TYPE_UINT64},
      {"orvan4.rpc.Stream", "chip_index", 4, FieldDescriptor::TYPE_INT32},
      {"orvan4.rpc.Receiver", "buffer_size", 3, FieldDescriptor::TYPE_UINT32},
      {"orvan4.rpc.DaqStatus", "ts", 2, FieldDescriptor::TYPE_DOUBLE},
      {"orvan4.rpc.ConsumerStats", "artifacts", 3, FieldDescriptor::TYPE_STRING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    // The lookup needs the full name, package included, which is why the table spells out the
    // orvan4.rpc prefix.
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    // The number alone does not settle the encoding. int32 and sint32 share the varint wire type,
    // yet a sint32 of -1 travels as 1 and would be read as 1 by a peer expecting int32.
    EXPECT_EQ(f->type(), c.type);
  }
}

// The two lists both call their field items but number it 1 and 2. Parsing matches by number, so
// the bytes of one list parse without error as the other and still yield no items.
TEST(SchemaWire, RegMapValueListItemsUnderOneAreNotItems) {
  rpc::RegMapActionList actions;  // items under number 1
  actions.add_items()->set_addr(0x43C00000);
  rpc::RegMapValueList values;
  ASSERT_TRUE(values.ParseFromString(actions.SerializeAsString()));
  EXPECT_EQ(values.items_size(), 0);

  rpc::RegMapValueList fresh;
  fresh.add_items()->set_value(7);
  EXPECT_EQ(wireFields(fresh.SerializeAsString()), (std::vector<WireField>{{2, kLengthDelimited}}));
}

// Proto3 scalars without explicit presence are left out when they hold zero, so a receiver cannot
// tell an unset field from one set to zero.
TEST(SchemaWire, ZeroValuesAreNotSent) {
  rpc::ReadRegRequest req;  // chip 0, address 0
  req.set_count(1);
  req.set_stride(1);
  EXPECT_EQ(wireFields(req.SerializeAsString()), (std::vector<WireField>{{3, kVarint}, {4, kVarint}}));

  rpc::XGbeConfig xgbe;
  xgbe.set_idx(1);
  xgbe.set_ignorelockstate(false);
  xgbe.mutable_primary()->set_port(8192);
  // ignoreLockState set to false leaves no trace, while the submessage under 2 is sent because
  // messages do have presence.
  EXPECT_EQ(wireFields(xgbe.SerializeAsString()),
            (std::vector<WireField>{{1, kVarint}, {2, kLengthDelimited}}));
  xgbe.set_ignorelockstate(true);
  // Number 10 comes last because the C++ serializer writes fields in ascending number order.
  EXPECT_EQ(wireFields(xgbe.SerializeAsString()).back(), (WireField{10, kVarint}));

  EXPECT_EQ(rpc::ChipIndex().SerializeAsString(), "");
  EXPECT_EQ(rpc::StringList().SerializeAsString(), "");
}

TEST(SchemaWire, ZigZagAndPlainVarints) {
  rpc::SInt32Value s;
  s.set_value(-1);
  // ZigZag folds the sign into the lowest bit, so -1 becomes 1 and fits one byte after the tag
  // 0x08 (1 << 3 | 0).
  EXPECT_EQ(s.SerializeAsString(), std::string("\x08\x01", 2));
  rpc::Int32Value i;
  i.set_value(-1);
  // A negative int32 is sign-extended to 64 bits, and at seven bits a byte that takes ten bytes.
  EXPECT_EQ(i.SerializeAsString().size(), 11u);  // tag and ten varint bytes
}

TEST(SchemaWire, RepeatedNumbersArePacked) {
  rpc::Tpx4Packets p;
  for (uint64_t w : {1ULL, 2ULL, 0xFFFFFFFF00000000ULL}) p.add_packets(w);
  // Three values give a single entry: packed elements share one tag and one length. Unpacked they
  // would show up as three varint fields numbered 2.
  EXPECT_EQ(wireFields(p.SerializeAsString()), (std::vector<WireField>{{2, kLengthDelimited}}));
  EXPECT_EQ(rpc::Tpx4Packets().SerializeAsString(), "");

  rpc::DataStreamPathList paths;
  paths.add_items(rpc::DSPATH_SLOW_CONTROL);
  paths.add_items(rpc::DSPATH_OPTICAL);
  // 0x0a is 1 << 3 | 2, then the payload length 2, then the enum values 1 and 8 as one-byte
  // varints.
  EXPECT_EQ(paths.SerializeAsString(), std::string("\x0a\x02\x01\x08", 4));
}

TEST(SchemaWire, TestPulseConfigTravelsInNumberOrder) {
  rpc::Tpx4TestPulseConfig c;
  // Each field gets a nonzero value, since one left at zero would not be sent and would be missing
  // from the list below.
  c.set_idx(1);
  c.set_count(2);
  c.set_period_on(3);
  c.set_period_off(4);
  c.set_period_on_us(1.5f);
  c.set_period_off_us(2.5f);
  c.set_link_shutter(true);
  c.set_digital(true);
  c.set_shutter2tp_latency(7);
  c.set_phase(8);
  c.add_columns()->set_column(9);
  std::vector<int> numbers;
  for (const WireField& f : wireFields(c.SerializeAsString())) numbers.push_back(f.number);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // period_on_us is declared fifth but numbered 10, so sending in declaration order would give a
  // different sequence from the one checked above.
  EXPECT_EQ(rpc::Tpx4TestPulseConfig::descriptor()->field(4)->name(), "period_on_us");
}

// A oneof member set to its zero value is still the set member, on both sides.
TEST(SchemaOneof, ZeroValueMemberKeepsItsCase) {
  rpc::UserDataFrame frame;
  // Oneof members have presence, so this zero is written with its tag, unlike the plain scalars in
  // ZeroValuesAreNotSent.
  frame.set_status(0);
  rpc::UserDataFrame back;
  ASSERT_TRUE(back.ParseFromString(frame.SerializeAsString()));
  EXPECT_EQ(back.data_case(), rpc::UserDataFrame::kStatus);
  EXPECT_EQ(rpc::UserDataFrame().data_case(), rpc::UserDataFrame::DATA_NOT_SET);

  rpc::Receiver r;
  r.set_pci_channel(0);
  rpc::Receiver rBack;
  ASSERT_TRUE(rBack.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(rBack.source_case(), rpc::Receiver::kPciChannel);

  rpc::LinkConfig link;
  // mutable_sc() alone selects the member. With idx at zero the submessage is empty, yet its tag
  // and a zero length still travel and carry the case across.
  link.mutable_sc()->set_idx(0);
  rpc::LinkConfig linkBack;
  ASSERT_TRUE(linkBack.ParseFromString(link.SerializeAsString()));
  EXPECT_EQ(linkBack.link_case(), rpc::LinkConfig::kSc);
  linkBack.mutable_optical();  // setting another member clears the first
  EXPECT_FALSE(linkBack.has_sc());

  rpc::Value v;
  v.set_float_value(0.0f);
  rpc::Value vBack;
  ASSERT_TRUE(vBack.ParseFromString(v.SerializeAsString()));
  EXPECT_EQ(vBack.value_case(), rpc::Value::kFloatValue);
  // The getter of an unset member returns the default, the same 0.0f as a member set to zero;
  // value_case() is what tells them apart.
  EXPECT_EQ(rpc::Value().float_value(), 0.0f);

  rpc::Consumer consumer;
  consumer.mutable_udp_address();
  rpc::Consumer consumerBack;
  ASSERT_TRUE(consumerBack.ParseFromString(consumer.SerializeAsString()));
  EXPECT_EQ(consumerBack.target_case(), rpc::Consumer::kUdpAddress);
}

// Pins the numbers, since they and not the names are what the binary encoding carries. The value
// counts catch an addition or removal that the spot checks would miss.
TEST(SchemaEnums, GapsAndValues) {
  EXPECT_FALSE(rpc::UpdateResult_IsValid(1));
  EXPECT_TRUE(rpc::UpdateResult_IsValid(10));
  EXPECT_TRUE(rpc::UpdateResult_IsValid(11));
  EXPECT_FALSE(rpc::DataStreamPath_IsValid(3));
  EXPECT_TRUE(rpc::DataStreamPath_IsValid(8));
  EXPECT_EQ(rpc::DataStreamPath_Name(rpc::_DSPATH_NONE), "_DSPATH_NONE");
  EXPECT_EQ(rpc::REBOOT, 3);
  EXPECT_EQ(rpc::MODIFY_READ, 4);

  EXPECT_EQ(rpc::Tpx4Dac_descriptor()->value_count(), 23);
  EXPECT_EQ(rpc::TPX4_DAC_VTPULSEFINE, 0xA00E);
  EXPECT_EQ(rpc::TPX4_VDAC_GAIN_VDAC_VCASCDISC, 0xA010);
  EXPECT_EQ(rpc::TPX4_VDAC_GAIN_VDAC_VTPULSEFINE, 0xA016);
  // 0xA00F lies in the gap between 0xA00E and 0xA010, so it is no declared value.
  EXPECT_FALSE(rpc::Tpx4Dac_IsValid(0xA00F));
  rpc::DacValue dac;  // an open enum still carries the number
  dac.set_dac(static_cast<rpc::Tpx4Dac>(0xA00F));
  rpc::DacValue dacBack;
  ASSERT_TRUE(dacBack.ParseFromString(dac.SerializeAsString()));
  EXPECT_EQ(dacBack.dac(), 0xA00F);

  EXPECT_EQ(rpc::Tpx4DacOut_descriptor()->value_count(), 68);
  EXPECT_EQ(rpc::TPX4_OUT_VBIASDISCPMOS_TOP, 0x10000800);
  EXPECT_EQ(rpc::TPX4_OUT_TEMP_SENSE, 0x20800000);
  EXPECT_EQ(rpc::TPX4_OUT_PS_MONTIOR_DIGITAL_23_3, 717225984);
  EXPECT_EQ(rpc::TPX4_OUT_VBIASDISCPMOS_BOT, 0x30000001);
  // Enum values are signed 32-bit numbers; this one is 0x60000000 and still fits below 0x7FFFFFFF.
  EXPECT_EQ(rpc::TPX4_OUT_BOT_ANALOG_IN, 1610612736);

  EXPECT_EQ(rpc::Tpx4GwtSpeed_descriptor()->value_count(), 16);
  EXPECT_EQ(rpc::TPX4_TRX_40MBPS, 7);
  EXPECT_EQ(rpc::TPX4_TRX_10240MBPS_HB, 8);
  EXPECT_EQ(rpc::TPX4_TRX_80MBPS_HB, 15);
  EXPECT_EQ(rpc::TPX4_READOUT_FRAME16, 3);
}

// gRPC addresses a method by service and method name, and both ends must agree on whether it
// streams. Each service is checked for its method count and for the exact list of server-streaming
// methods.
TEST(SchemaServices, MethodTablesAndStreamingKinds) {
  struct Case {
    const char* service;
    int methods;
    std::vector<std::string> serverStreaming;
  } cases[] = {
      {"orvan4.rpc.ControlInfo", 13, {"GetLogging"}},
      {"orvan4.rpc.Trigger", 11, {}},
      {"orvan4.rpc.DataStream", 6, {}},
      {"orvan4.rpc.Peripheral", 9, {}},
      {"orvan4.rpc.Timepix4", 38, {"PacketReadout", "PacketReadout2", "PacketRadoutBurst"}},
      {"orvan4.rpc.Daq", 9, {"GetLogging", "GetStatus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const google::protobuf::ServiceDescriptor* s = DescriptorPool::generated_pool()->FindServiceByName(c.service);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->method_count(), c.methods);
    std::vector<std::string> streaming;
    for (int i = 0; i < s->method_count(); ++i) {
      EXPECT_FALSE(s->method(i)->client_streaming());
      if (s->method(i)->server_streaming()) streaming.push_back(s->method(i)->name());
    }
    // The names were collected in declaration order, so the expected lists must keep that order
    // too.
    EXPECT_EQ(streaming, c.serverStreaming);
  }
  // No null check is needed here: Timepix4 is among the cases above, and a failed ASSERT_NE there
  // would have ended the test.
  const google::protobuf::ServiceDescriptor* tpx4 =
      DescriptorPool::generated_pool()->FindServiceByName("orvan4.rpc.Timepix4");
  EXPECT_EQ(tpx4->method(1)->name(), "ReadReg");
  // Index 37 is the last of the 38 methods; with index 1 it pins the table near both ends.
  EXPECT_EQ(tpx4->method(37)->name(), "ReadoutGetConfig");
  // The name is looked up exactly as spelt, because it is part of the request path; another
  // spelling would be a different method to existing peers.
  EXPECT_EQ(tpx4->FindMethodByName("PacketRadoutBurst")->input_type()->name(), "Tpx4BurstReadoutOptions");
}
