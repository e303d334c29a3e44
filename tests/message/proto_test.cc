// Wire-level checks of the generated messages: field numbers as the remote
// services expect them and proto3 default elision.
#include <gtest/gtest.h>

#include <string>

#include "name_node.pb.h"
#include "telvar3.pb.h"

namespace {

// Field number of the first key of an encoded message (varint key).
int FirstFieldNumber(const std::string& wire) {
  // Stays 0 for an empty wire, so a field that was elided yields 0, which is no valid field
  // number.
  uint64_t key = 0;
  int shift = 0;
  for (unsigned char c : wire) {
    // A varint holds seven bits per byte, lowest group first, and a set high bit means another
    // byte follows. The cast comes before the shift so that later groups are not shifted in an
    // int.
    key |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) break;
    shift += 7;
  }
  // The low three bits of a key are the wire type: 0x22 >> 3 gives field 4.
  return static_cast<int>(key >> 3);
}

TEST(ProtoTest, MetricValueRoundTrip) {
  telvar3::TransferRequest req;
  req.set_sessionid("9b2c1f0e-2a4b-4c3d-8e9f-0a1b2c3d4e5f");
  req.set_ip("10.0.0.1");
  req.set_token("secret");
  auto* mv = req.add_metricvalues();
  mv->set_metric("sys.host.cpu.usage");
  mv->set_endpoint("10.0.0.1");
  mv->set_tags("core=cpu0,mode=user");
  mv->set_value(-12.5);
  mv->set_timestamp(1700000000);
  mv->set_metrictype("gauge");
  mv->set_frequency(60);

  telvar3::TransferRequest back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  // Comparing the bytes also covers the fields that are not read back one by one below, such as
  // the timestamp.
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());
  // Fatal on mismatch, because the checks below index element 0.
  ASSERT_EQ(back.metricvalues_size(), 1);
  EXPECT_EQ(back.metricvalues(0).tags(), "core=cpu0,mode=user");
  EXPECT_EQ(back.metricvalues(0).value(), -12.5);
  EXPECT_EQ(back.metricvalues(0).frequency(), 60);
  EXPECT_EQ(back.token(), "secret");
}

TEST(ProtoTest, ZeroValueAndEmptyTagsAreNotOnTheWire) {
  telvar3::TransferRequest::MetricValue mv;
  mv.set_metric("m");
  // Setting a default explicitly encodes the same as never setting it, so a reader cannot tell a
  // measured 0 from an absent value.
  mv.set_value(0);
  mv.set_tags("");
  const std::string wire = mv.SerializeAsString();
  // Only Metric (field 4, length-delimited): key 0x22, length 1, "m".
  EXPECT_EQ(wire, std::string("\x22\x01m", 3));

  telvar3::TransferRequest::MetricValue back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.value(), 0);
  EXPECT_EQ(back.tags(), "");
}

TEST(ProtoTest, FieldNumbersStartWhereTheServicesExpect) {
  struct Case {
    const char* name;
    std::string wire;
    int first_field;
  };
  telvar3::TransferRequest::MetricValue mv;
  // Each message here sets one top-level field, so the first key on its wire belongs to that
  // field.
  mv.set_metric("m");
  telvar3::TransferResponse resp;
  resp.set_total(3);
  telvar3::KernelLogConfResponse klog;
  // The key read is that of the outer repeated field; the id's own key sits inside the nested
  // bytes.
  klog.add_klogconfs()->set_id(1);
  telvar3::ReportVersionRequest version_only;
  version_only.set_version("1.0");
  // A second message is needed because FirstFieldNumber sees just the first key: with both fields
  // set in one message, the session id's number would stay hidden behind the version's.
  telvar3::ReportVersionRequest session_only;
  session_only.set_sessionid("s");
  telvar3::TransferStringResponse sresp;
  sresp.set_total(1);
  const Case cases[] = {
      {"nested MetricValue from 4", mv.SerializeAsString(), 4},
      {"TransferResponse from 11", resp.SerializeAsString(), 11},
      {"TransferStringResponse from 11", sresp.SerializeAsString(), 11},
      {"KernelLogConfResponse from 6", klog.SerializeAsString(), 6},
      {"ReportVersionRequest.Version is 2", version_only.SerializeAsString(), 2},
      {"ReportVersionRequest.SessionId is 3", session_only.SerializeAsString(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstFieldNumber(c.wire), c.first_field);
  }
}

TEST(ProtoTest, ResponseWithoutInvalidReadsZero) {
  telvar3::TransferResponse resp;
  resp.set_total(5);
  telvar3::TransferResponse back;
  ASSERT_TRUE(back.ParseFromString(resp.SerializeAsString()));
  EXPECT_EQ(back.invalid(), 0);
  EXPECT_EQ(back.total(), 5);
}

TEST(ProtoTest, NameNodeContentNeedsIpAndPort) {
  nimbara::dirsvc::NameNodeContent full;
  full.set_ip("10.0.0.1");
  full.set_port(7000);
  // The explicit length keeps both bytes; built from a plain C string, the value would end at the
  // leading NUL and be empty.
  full.set_reserved(std::string("\x00\x01", 2));
  nimbara::dirsvc::NameNodeContent back;
  ASSERT_TRUE(back.ParseFromString(full.SerializeAsString()));
  EXPECT_EQ(back.ip(), "10.0.0.1");
  EXPECT_EQ(back.port(), 7000u);
  EXPECT_EQ(back.reserved(), std::string("\x00\x01", 2));
  // The port travels as field 10.
  nimbara::dirsvc::NameNodeContent port_only;
  port_only.set_port(7000);
  // The partial form skips the check for required fields, which this message without an ip would
  // not pass.
  EXPECT_EQ(FirstFieldNumber(port_only.SerializePartialAsString()), 10);

  nimbara::dirsvc::NameNodeContent no_port;
  no_port.set_ip("10.0.0.1");
  // Parsing clears the target first, so the ip and port left in it by the earlier parse cannot
  // stand in for a missing one.
  EXPECT_FALSE(back.ParseFromString(no_port.SerializePartialAsString()));
  EXPECT_FALSE(back.ParseFromString(port_only.SerializePartialAsString()));
}

}  // namespace
