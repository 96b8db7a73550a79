// Advertising, publishing and subscribing the bridge's byte topics.
#include "ros_interface/topics.hpp"

#include <chrono>
#include <optional>

#include <diagnostic_msgs/DiagnosticArray.h>
#include <ros/callback_queue.h>
#include <ros/callback_queue_interface.h>
#include <ros/console.h>
#include <ros/node_handle.h>
#include <ros/subscribe_options.h>
#include <ros/transport_hints.h>

#include "ros_interface/error.hpp"
#include "ros_interface/layout.hpp"
#include "ros_interface/message.hpp"

namespace ros_interface {
namespace {

// diagnostic_msgs/DiagnosticArray on the allocator that C++20 can rebind (see message.hpp).
using DiagnosticArray = diagnostic_msgs::DiagnosticArray_<platform::RebindAllocator<void>>;
constexpr std::uint32_t kDiagnosticsQueue = 10;

// At most one line per period about dropped messages, however many arrive. Wall time, so that
// a simulated clock that stands still cannot silence it.
constexpr std::chrono::seconds kDropLogPeriod{5};

// Calls a subscription's callback right where roscpp hands it over: on roscpp's network thread,
// which has just read the message. Through the global queue, every message would first wake the
// spinner's thread, one more thread hand-off on its way to the server. The subscription does not
// allow concurrent callbacks, so roscpp declines a call (TryAgain) while another is running; such
// a call goes to the global queue, where the spinner makes it later, and message order holds
// because each call takes the oldest message of roscpp's queue for the subscription.
class InlineCallbackQueue final : public ros::CallbackQueueInterface {
 public:
  void addCallback(const ros::CallbackInterfacePtr& callback, uint64_t owner_id) override {
    if (callback->ready() && callback->call() != ros::CallbackInterface::TryAgain) return;
    ros::getGlobalCallbackQueue()->addCallback(callback, owner_id);
  }
  void removeByID(uint64_t owner_id) override {
    ros::getGlobalCallbackQueue()->removeByID(owner_id);
  }
};

// Never destroyed: roscpp's own objects, which refer to it, are torn down after this file's.
InlineCallbackQueue& inline_queue() {
  static auto* queue = new InlineCallbackQueue;
  return *queue;
}

// The subscription callback: checks the layout, then hands the data on without copying it.
class ReceiveBytes {
 public:
  ReceiveBytes(BytesHandler deliver, std::atomic<std::uint64_t>& invalid)
      : deliver_(std::move(deliver)), invalid_(&invalid) {}

  // The message is this subscription's alone (roscpp copies only for a second callback).
  void operator()(const MultiArrayMsg::Ptr& msg) {
    if (auto bad = check_layout(*msg)) {
      // Another node's bad message must not take the bridge down: drop it and say why.
      invalid_->fetch_add(1, std::memory_order_relaxed);
      report_drop(describe(*bad));
      return;
    }
    platform::Bytes data = take_data(std::move(*msg));
    if (!data.empty()) deliver_(std::move(data));
  }

 private:
  void report_drop(const char* why) {
    const auto now = std::chrono::steady_clock::now();
    if (last_report_ && now - *last_report_ < kDropLogPeriod) {
      ++unreported_;
      return;
    }
    if (unreported_ > 0) {
      ROS_ERROR("Dropped an invalid UInt8MultiArray message: %s (and %zu more since the last report)",
                why, unreported_);
    } else {
      ROS_ERROR("Dropped an invalid UInt8MultiArray message: %s", why);
    }
    last_report_ = now;
    unreported_ = 0;
  }

  BytesHandler deliver_;
  std::atomic<std::uint64_t>* invalid_;
  // roscpp calls one subscription's callback from one thread at a time.
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  std::size_t unreported_ = 0;
};

}  // namespace

ros::Subscriber subscribe_bytes(const std::string& topic, std::uint32_t queue_size,
                                BytesHandler deliver, std::atomic<std::uint64_t>& invalid_layouts) {
  try {
    ros::NodeHandle nh;
    boost::function<void(const MultiArrayMsg::Ptr&)> callback =
        ReceiveBytes(std::move(deliver), invalid_layouts);
    ros::SubscribeOptions options;
    options.initByFullCallbackType<const MultiArrayMsg::Ptr&>(topic, queue_size, callback);
    options.transport_hints = ros::TransportHints().tcpNoDelay();
    options.callback_queue = &inline_queue();
    ros::Subscriber sub = nh.subscribe(options);
    if (!sub) throw RosError("Failed to subscribe to " + topic);
    return sub;
  } catch (const ros::Exception& e) {
    throw RosError(e.what());
  }
}

ros::Publisher advertise_diagnostics() {
  try {
    ros::NodeHandle nh;
    ros::Publisher pub = nh.advertise<DiagnosticArray>("/diagnostics", kDiagnosticsQueue);
    if (!pub) throw RosError("Failed to advertise /diagnostics");
    return pub;
  } catch (const ros::Exception& e) {
    throw RosError(e.what());
  }
}

void publish_status(const ros::Publisher& publisher, const Status& status) {
  auto text = [](const std::string& s) { return DiagnosticArray::_header_type::_frame_id_type(s.begin(), s.end()); };
  DiagnosticArray array;
  array.header.stamp = ros::Time::now();
  auto& out = array.status.emplace_back();
  out.level = static_cast<std::uint8_t>(status.level);
  out.name = text(status.name);
  out.message = text(status.message);
  out.hardware_id = text(status.hardware_id);
  for (const auto& [key, value] : status.values) {
    auto& kv = out.values.emplace_back();
    kv.key = text(key);
    kv.value = text(value);
  }
  try {
    publisher.publish(array);
  } catch (const ros::Exception&) {
    // A lost report: the next one comes a period later.
  }
}

}  // namespace ros_interface
