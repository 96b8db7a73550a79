// Parameter reads and the parameter record against a real rosmaster.
#include <cstdlib>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <ros/param.h>

#include "params.hpp"
#include "ros_interface/node.hpp"
#include "ros_master_fixture.hpp"

namespace {

using ros_interface::RosError;
using XmlRpc::XmlRpcValue;

// The node name; store puts every parameter under /pelmar_bridge/.
constexpr const char* kNode = "pelmar_bridge";

// Global so the last test can stop the master; main creates it and resets it after the run.
std::unique_ptr<test_support::RosMaster> g_master;

// One parameter value as the master stores it, or nothing for an absent parameter.
struct Stored {
  const char* what;
  std::optional<XmlRpcValue> value;
};

XmlRpcValue list_of_two() {
  XmlRpcValue v;
  // Assigning by index turns the value into an XmlRpc array, here of the integers 1 and 2.
  v[0] = 1;
  v[1] = 2;
  return v;
}

void store(const char* name, const std::optional<XmlRpcValue>& value) {
  const std::string full = std::string("/") + kNode + "/" + name;
  // Deleting first means an absent case leaves no value behind from a previous case.
  ros::param::del(full);
  if (value) ros::param::set(full, *value);
}

// What a read gives: the value, "absent", or "RosError".
template <class T>
std::string outcome(std::string_view name) {
  try {
    const std::optional<T> r = ros_interface::get_param<T>(kNode, name);
    if (!r) return "absent";
    if constexpr (std::is_same_v<T, bool>) {
      return *r ? "true" : "false";
    } else {
      // The "text " prefix keeps an empty string apart from the other outcomes: it reads as "text
      // ".
      return "text " + *r;
    }
  } catch (const RosError&) {
    return "RosError";
  }
}

// The debug form of the RosError that `read` throws, or "no error".
template <class F>
std::string error_of(F read) {
  try {
    read();
  } catch (const RosError& e) {
    return e.what();
  }
  return "no error";
}

// Booleans accept an XmlRpc boolean or exactly the strings "true" and "false"; "True", "yes",
// numbers and lists are errors. Strings accept only strings, so a stored boolean is an error for
// them, and an absent parameter is absent for both.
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
      {{"absent", std::nullopt}, "absent", "absent"},
  };
  for (const auto& c : cases) {
    store("flag", c.stored.value);
    EXPECT_EQ(outcome<bool>("flag"), c.as_bool) << c.stored.what;
    EXPECT_EQ(outcome<std::string>("flag"), c.as_text) << c.stored.what;
  }
}

TEST(GetParam, WrongTypeNamesTheParameter) {
  store("url", XmlRpcValue(5));
  // The error names the parameter's full path and the type actually found.
  EXPECT_EQ(error_of([] { ros_interface::get_param<std::string>(kNode, "url"); }),
            R"(RosError("Parameter [/pelmar_bridge/url] has the wrong type: expected a string, found int"))");
}

TEST(GetParam, DecodesDictionariesOfStrings) {
  using Map = std::map<std::string, std::string>;
  XmlRpcValue headers;
  headers["Authorization"] = "Bearer t";
  headers["X-Robot"] = "7";
  store("headers", headers);
  EXPECT_EQ(ros_interface::get_param<Map>(kNode, "headers"),
            (Map{{"Authorization", "Bearer t"}, {"X-Robot", "7"}}));

  XmlRpcValue with_number = headers;
  with_number["X-Count"] = 3;
  store("headers", with_number);
  // One non-string value fails the whole dictionary, and the error path extends to that key,
  // /pelmar_bridge/headers/X-Count.
  EXPECT_EQ(error_of([] { ros_interface::get_param<Map>(kNode, "headers"); }),
            R"(RosError("Parameter [/pelmar_bridge/headers/X-Count] has the wrong type: expected a string, found int"))");
  // A plain string where a dictionary is expected is a type error, not a one-entry map.
  store("headers", XmlRpcValue("Bearer t"));
  EXPECT_EQ(error_of([] { ros_interface::get_param<Map>(kNode, "headers"); }),
            R"(RosError("Parameter [/pelmar_bridge/headers] has the wrong type: expected a dictionary of strings, found string"))");
  store("headers", std::nullopt);
  EXPECT_EQ(ros_interface::get_param<Map>(kNode, "headers"), std::nullopt);
}

TEST(GetParam, RejectedNameIsRosError) {
  // A malformed name makes the read throw; it is not taken as an absent parameter.
  EXPECT_EQ(error_of([] { ros_interface::get_param<bool>(kNode, "not a name"); }),
            R"(RosError("Invalid parameter name format"))");
}

// Absent parameters load as the defaults, read_only false and url empty, and an explicitly empty
// url loads the same. read_only is read before url.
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
    std::string loaded;
    // loaded stays empty when load throws, so the comparison falls back to the error text; a
    // successful load here is never empty.
    const std::string error = error_of([&] { loaded = Params::load(kNode).debug(); });
    EXPECT_EQ(loaded.empty() ? error : loaded, c.expected)
        << c.read_only.what << " / " << c.url.what;
  }
}

// Runs last: the master goes away, and a read must fail at once instead of reading as absent.
TEST(GetParamWithoutMaster, IsRosErrorNotAbsent) {
  // gtest runs tests in the order they are defined unless shuffled, and that keeps this test last.
  // After the stop, any further parameter read would fail.
  g_master->stop();
  EXPECT_EQ(outcome<bool>("read_only"), "RosError");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // gtest flags are parsed before the master starts, so a run that only lists or filters tests
  // still starts its master afterwards.
  g_master = std::make_unique<test_support::RosMaster>();
  const int rc = test_support::run_tests_as_node(*g_master, kNode);
  // Resetting after the node has stopped kills and reaps rosmaster before the process exits.
  g_master.reset();
  return rc;
}
