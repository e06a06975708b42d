#include "web_server/admission.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/manual_clock.hpp"

namespace vendari::web_server::admission {
namespace {

using namespace std::chrono_literals;

const auto kDevice = net::ip::make_address("127.0.0.1");
const auto kHostA = net::ip::make_address("192.168.1.20");
const auto kHostB = net::ip::make_address("192.168.1.21");
const auto kHostC = net::ip::make_address("192.168.1.22");

struct AddressCase {
  std::string name;
  std::string address;
  bool device;
};
void PrintTo(const AddressCase& row, std::ostream* out) {
  *out << row.name;
}
class DeviceItself : public testing::TestWithParam<AddressCase> {};

TEST_P(DeviceItself, IsTheLoopbackAddressAlone) {
  EXPECT_EQ(is_device_itself(net::ip::make_address(GetParam().address)), GetParam().device);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DeviceItself,
    testing::Values(AddressCase{"V4Loopback", "127.0.0.1", true},
                    AddressCase{"V6Loopback", "::1", true},
                    AddressCase{"V4LoopbackMappedToV6", "::ffff:127.0.0.1", true},
                    AddressCase{"OtherV4LoopbackAddress", "127.0.0.2", false},
                    AddressCase{"OtherV4LoopbackAddressMapped", "::ffff:127.1.0.1", false},
                    AddressCase{"LocalNetwork", "192.168.1.20", false},
                    AddressCase{"Unspecified", "0.0.0.0", false},
                    AddressCase{"V6LinkLocal", "fe80::1", false}),
    [](const testing::TestParamInfo<AddressCase>& param_info) { return param_info.param.name; });

// Admits connections by name and records which were closed to make room. Each admission
// happens one second after the one before, so the older connection has been idle longer.
class AdmissionTest : public testing::Test {
 protected:
  void limits(message::Limits limits) { admission_.emplace(limits, clock_); }

  // Whether `name` got a place.
  bool admit(const std::string& name, const net::ip::address& source) {
    clock_.advance(1s);
    auto place = admission_->admit(source);
    if (!place) return false;
    place->on_shed([this, name] { shed_.push_back(name); });
    places_[name] = std::move(place);
    return true;
  }
  void busy(const std::string& name) { places_.at(name)->set_busy(true, clock_.steady_now()); }
  void idle(const std::string& name) {
    clock_.advance(1s);
    places_.at(name)->set_busy(false, clock_.steady_now());
  }
  void release(const std::string& name) { places_.erase(name); }

  testkit::ManualClock clock_;
  std::optional<Admission> admission_;
  std::map<std::string, std::shared_ptr<Place>> places_;
  std::vector<std::string> shed_;
};

TEST_F(AdmissionTest, AHostAtItsLimitMakesRoomWithItsOwnLongestIdleConnection) {
  limits(
      {.max_connections = 10, .max_connections_per_source = 2, .connections_kept_for_device = 2});
  ASSERT_TRUE(admit("b1", kHostB));  // idle longest of all, but another host's
  ASSERT_TRUE(admit("a1", kHostA));
  ASSERT_TRUE(admit("a2", kHostA));

  EXPECT_TRUE(admit("a3", kHostA));
  EXPECT_EQ(shed_, std::vector<std::string>{"a1"});

  busy("a2");
  busy("a3");
  EXPECT_FALSE(admit("a4", kHostA)) << "every connection of the host is busy";
  EXPECT_TRUE(admit("c1", kHostC)) << "another host is not held to the first one's limit";
  EXPECT_EQ(shed_, std::vector<std::string>{"a1"});
  EXPECT_EQ(admission_->open(), 4u);
}

// However many hosts share the network's places, and however busy they keep them, the device
// keeps its own.
TEST_F(AdmissionTest, TheNetworkCannotTakeThePlacesKeptForTheDevice) {
  limits({.max_connections = 4, .max_connections_per_source = 4, .connections_kept_for_device = 2});
  ASSERT_TRUE(admit("a1", kHostA));
  ASSERT_TRUE(admit("b1", kHostB));
  busy("a1");
  busy("b1");
  EXPECT_FALSE(admit("c1", kHostC));

  EXPECT_TRUE(admit("d1", kDevice));
  EXPECT_TRUE(admit("d2", kDevice));
  EXPECT_TRUE(shed_.empty());

  // The whole server is full: a device connection makes room with the longest idle one.
  idle("b1");
  EXPECT_TRUE(admit("d3", kDevice));
  EXPECT_EQ(shed_, std::vector<std::string>{"d1"});
  busy("d2");
  busy("d3");
  EXPECT_TRUE(admit("d4", kDevice));
  EXPECT_EQ(shed_, (std::vector<std::string>{"d1", "b1"}));
}

TEST_F(AdmissionTest, TheDeviceHasNoLimitOfItsOwnBelowTheServers) {
  limits({.max_connections = 5, .max_connections_per_source = 1, .connections_kept_for_device = 1});
  for (int index = 0; index < 5; ++index) {
    EXPECT_TRUE(admit("d" + std::to_string(index), kDevice));
    busy("d" + std::to_string(index));
  }
  EXPECT_TRUE(shed_.empty());
  EXPECT_FALSE(admit("d5", kDevice));
  EXPECT_FALSE(admit("a1", kHostA));
}

// Idle time counts from the connection's last request, not from its opening: a connection in
// use is not the first to go.
TEST_F(AdmissionTest, TheLongestIdleIsCountedFromTheLastRequest) {
  limits({.max_connections = 3, .connections_kept_for_device = 0});
  ASSERT_TRUE(admit("a1", kHostA));
  ASSERT_TRUE(admit("b1", kHostB));
  ASSERT_TRUE(admit("c1", kHostC));
  busy("a1");
  idle("a1");

  EXPECT_TRUE(admit("d1", kDevice));
  EXPECT_EQ(shed_, std::vector<std::string>{"b1"});
  EXPECT_TRUE(admit("d2", kDevice));
  EXPECT_EQ(shed_, (std::vector<std::string>{"b1", "c1"}));
}

TEST_F(AdmissionTest, ALetGoPlaceMakesRoomWithoutClosingAnother) {
  limits({.max_connections = 2, .connections_kept_for_device = 0});
  ASSERT_TRUE(admit("a1", kHostA));
  ASSERT_TRUE(admit("b1", kHostB));
  release("a1");
  EXPECT_EQ(admission_->open(), 1u);

  EXPECT_TRUE(admit("c1", kHostC));
  EXPECT_TRUE(shed_.empty());
  EXPECT_EQ(admission_->open(), 2u);
}

// A connection can be chosen before it has said how it is closed: it hears so when it does,
// and its place is free at once.
TEST_F(AdmissionTest, AConnectionChosenBeforeItListensIsToldAtOnce) {
  limits({.max_connections = 1, .connections_kept_for_device = 0});
  const auto first = admission_->admit(kHostA);
  ASSERT_NE(first, nullptr);
  const auto second = admission_->admit(kHostB);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(admission_->open(), 1u);

  int closed = 0;
  first->on_shed([&] { ++closed; });
  EXPECT_EQ(closed, 1);
  first->set_busy(true, clock_.steady_now());  // no effect on a place given up
  EXPECT_NE(admission_->admit(kHostC), nullptr) << "the second, idle, makes room";
}

}  // namespace
}  // namespace vendari::web_server::admission
