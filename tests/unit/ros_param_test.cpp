// Parameter reads and the parameter record against a real rosmaster.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <ros/param.h>

#include "params.hpp"
#include "platform/runtime.hpp"
#include "ros_interface/ros1.hpp"
#include "ros_master_fixture.hpp"

namespace {

using ros_interface::InterfaceError;
using XmlRpc::XmlRpcValue;

constexpr const char* kNode = "pelmar_bridge";

std::unique_ptr<test_support::RosMaster> g_master;

// One parameter value as the master stores it, or nothing for an absent parameter.
struct Stored {
  const char* what;
  std::optional<XmlRpcValue> value;
};

XmlRpcValue list_of_two() {
  XmlRpcValue v;
  v[0] = 1;
  v[1] = 2;
  return v;
}

void store(const char* name, const std::optional<XmlRpcValue>& value) {
  const std::string full = std::string("/") + kNode + "/" + name;
  ros::param::del(full);
  if (value) ros::param::set(full, *value);
}

// What a read gives, written as the value or the error's debug form.
template <class T>
std::string outcome(const ros_interface::RosResult<T>& r) {
  if (!r) {
    return r.error().kind() == InterfaceError::Kind::RosError ? "RosError"
                                                              : r.error().debug();
  }
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    return "text " + *r;
  }
}

TEST(GetParam, DecodesBooleansAndTexts) {
  const struct {
    Stored stored;
    const char* as_bool;
    const char* as_text;
  } cases[] = {
      {{"boolean true", XmlRpcValue(true)}, "true", "RosError"},
      {{"boolean false", XmlRpcValue(false)}, "false", "RosError"},
      {{"string true", XmlRpcValue("true")}, "true", "text true"},
      {{"string false", XmlRpcValue("false")}, "false", "text false"},
      {{"string True", XmlRpcValue("True")}, "RosError", "text True"},
      {{"string yes", XmlRpcValue("yes")}, "RosError", "text yes"},
      {{"empty string", XmlRpcValue("")}, "RosError", "text "},
      {{"integer 1", XmlRpcValue(1)}, "RosError", "RosError"},
      {{"double", XmlRpcValue(1.5)}, "RosError", "RosError"},
      {{"list", list_of_two()}, "RosError", "RosError"},
      {{"absent", std::nullopt}, R"(ParameterNotFound("flag"))", R"(ParameterNotFound("flag"))"},
  };
  for (const auto& c : cases) {
    store("flag", c.stored.value);
    EXPECT_EQ(outcome(ros_interface::get_param<bool>(kNode, "flag")), c.as_bool) << c.stored.what;
    EXPECT_EQ(outcome(ros_interface::get_param<std::string>(kNode, "flag")), c.as_text)
        << c.stored.what;
  }
}

TEST(GetParam, WrongTypeNamesTheParameter) {
  store("url", XmlRpcValue(5));
  auto r = ros_interface::get_param<std::string>(kNode, "url");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(),
            R"(RosError("Parameter [/pelmar_bridge/url] has the wrong type: expected a string, found int"))");
}

TEST(GetParam, RejectedNameIsRosError) {
  auto r = ros_interface::get_param<bool>(kNode, "not a name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), R"(RosError("Invalid parameter name format"))");
}

TEST(ParamsLoad, DefaultsValuesAndFirstError) {
  const struct {
    Stored read_only;
    Stored url;
    const char* expected;  // the record's debug form, or the error's
  } cases[] = {
      {{"absent", std::nullopt}, {"absent", std::nullopt},
       R"(Params { read_only: false, url: "" })"},
      {{"string", XmlRpcValue("true")}, {"text", XmlRpcValue("ws://h:1/p?q")},
       R"(Params { read_only: true, url: "ws://h:1/p?q" })"},
      {{"boolean", XmlRpcValue(false)}, {"empty", XmlRpcValue("")},
       R"(Params { read_only: false, url: "" })"},
      {{"absent", std::nullopt}, {"number", XmlRpcValue(5)},
       R"(RosError("Parameter [/pelmar_bridge/url] has the wrong type: expected a string, found int"))"},
      // The read_only failure ends the load: the bad url is never read.
      {{"integer", XmlRpcValue(1)}, {"number", XmlRpcValue(5)},
       R"(RosError("Parameter [/pelmar_bridge/read_only] has the wrong type: expected a boolean, found int"))"},
  };
  for (const auto& c : cases) {
    store("read_only", c.read_only.value);
    store("url", c.url.value);
    auto p = Params::load(kNode);
    EXPECT_EQ(p ? p->debug() : p.error().debug(), c.expected)
        << c.read_only.what << " / " << c.url.what;
  }
}

// Runs last: the master goes away, and a read must fail at once instead of reading as absent.
TEST(GetParamWithoutMaster, IsRosErrorNotAbsent) {
  g_master->stop();
  auto r = ros_interface::get_param<bool>(kNode, "read_only");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), InterfaceError::Kind::RosError) << r.error().debug();
}

ros_interface::RosResult<platform::Unit> load_nothing(const std::string&) {
  return platform::Unit{};
}

boost::asio::awaitable<void> start_node(platform::Handle rt, bool& ok) {
  std::vector<std::string> args{"ros_param_test"};
  auto r = co_await ros_interface::init_node<platform::Unit>(rt, kNode, args, &load_nothing);
  ok = r.ok();
  if (!r) std::fprintf(stderr, "init_node failed: %s\n", r.error().debug().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  g_master = std::make_unique<test_support::RosMaster>();
  setenv("ROS_MASTER_URI", g_master->uri().c_str(), 1);
  setenv("ROS_HOSTNAME", "127.0.0.1", 1);

  // Start the node the way the bridge does: a blocking job awaited from the calling thread.
  bool started = false;
  {
    platform::Runtime rt(1, 1);
    rt.block_on(start_node(rt.handle(), started));
  }
  if (!started) return 1;
  const int rc = RUN_ALL_TESTS();
  ros_interface::stop_node();  // as the bridge does: before roscpp's singletons go at exit
  g_master.reset();
  return rc;
}
