// The /ws_up publisher with back-pressure from its subscriber connections.
//
// ros::Publisher::publish only appends the message to a list that roscpp's I/O thread later
// copies into every subscriber connection's queue of queue_size, dropping the oldest of each when
// it is full. A publisher faster than that thread writes loses most of a burst, and nobody is
// told. Here the bridge hands its serialized messages to a small queue of its own, `waiting`,
// and a listener on roscpp's I/O thread (which runs after each round of socket work) moves them
// into the connections' queues only as far as the connection with the most room can take them,
// and counts each message a fuller connection then drops. The bridge offers no more than that
// room: the reader stops reading, and TCP's window holds the server back.
//
// roscpp keeps the list of a publication's connections and each connection's queue to itself; the
// listener reads them through the members' pointers (Expose below), under roscpp's own locks, in
// roscpp's order (links, then each queue). It relies on what roscpp 1.15 does with them, checked
// below:
// - a connection's queue loses messages only when a message is enqueued while it holds
//   max_queue, and the listener is the only one to enqueue into this publication (nothing calls
//   ros::Publisher::publish on it, and it is not latched): so each drop is seen as it happens;
// - messages leave a queue only on the I/O thread, where the listener runs: what it reads there
//   cannot change under it.
#include "ros_interface/up_publisher.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include <ros/common.h>
#include <ros/node_handle.h>
#include <ros/poll_manager.h>
#include <ros/publication.h>
#include <ros/serialization.h>
#include <ros/topic_manager.h>
#include <ros/transport_subscriber_link.h>

#include "ros_interface/error.hpp"
#include "ros_interface/message.hpp"

#if ROS_VERSION_MAJOR != 1 || ROS_VERSION_MINOR != 15
#error "UpPublisher reads roscpp 1.15's private queues: check what it relies on against this roscpp"
#endif

namespace ros_interface {
namespace {

// Gives the pointer to a private member: an explicit instantiation may name it (C++20
// [temp.spec.general]/6), and the friend function hands it out.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
struct PublicationLinks {
  using type = ros::V_SubscriberLink ros::Publication::*;
  friend type member(PublicationLinks);
};
struct PublicationLinksMutex {
  using type = boost::mutex ros::Publication::*;
  friend type member(PublicationLinksMutex);
};
struct LinkQueue {
  using type = std::queue<ros::SerializedMessage> ros::TransportSubscriberLink::*;
  friend type member(LinkQueue);
};
struct LinkQueueMutex {
  using type = boost::mutex ros::TransportSubscriberLink::*;
  friend type member(LinkQueueMutex);
};
template struct Expose<PublicationLinks, &ros::Publication::subscriber_links_>;
template struct Expose<PublicationLinksMutex, &ros::Publication::subscriber_links_mutex_>;
template struct Expose<LinkQueue, &ros::TransportSubscriberLink::outbox_>;
template struct Expose<LinkQueueMutex, &ros::TransportSubscriberLink::outbox_mutex_>;

std::size_t queued(ros::TransportSubscriberLink& link) {
  boost::mutex::scoped_lock lock(link.*member(LinkQueueMutex{}));
  return (link.*member(LinkQueue{})).size();
}

using Clock = std::chrono::steady_clock;

// What the listener knows of one subscriber connection over time.
struct LinkRecord {
  int id = 0;                                   // roscpp's connection ID, never reused
  std::uint64_t enqueued = 0;                   // messages put in its queue
  std::uint64_t dropped = 0;                    // of those, how many pushed out an older one
  std::uint64_t taken = 0;                      // messages it took from its queue to write them
  std::optional<Clock::time_point> full_since;  // full, and has taken nothing since
  bool present = false;                         // still a connection of the publication
};

}  // namespace

struct UpPublisher::Shared {
  Shared(ros::PublicationPtr p, std::chrono::milliseconds stall, std::function<void()> room)
      : publication(std::move(p)), stall_limit(stall), on_room(std::move(room)) {}

  // Called on roscpp's I/O thread after each round of its poll loop.
  void on_poll();
  // Serializes `data` into `waiting` and wakes roscpp's I/O thread; with `make_room`, first drops
  // and counts the oldest waiting message when queue_size wait.
  void push(std::span<const std::uint8_t> data, bool make_room);
  // No subscriber: the message goes nowhere, as on any ROS topic.
  bool nobody_listens();

  // Both threads. `publication` is roscpp's, which locks what it shares.
  const ros::PublicationPtr publication;
  std::mutex mutex;
  std::deque<ros::SerializedMessage> waiting;  // offered, not yet in the connections' queues
  std::size_t window = 0;  // how many may wait: the room of the roomiest connection that takes
  bool refused = false;    // offer() refused one since on_room was last called
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<Clock::rep> last_round{Clock::now().time_since_epoch().count()};

  // roscpp's I/O thread only.
  const std::chrono::milliseconds stall_limit;
  const std::function<void()> on_room;
  std::vector<LinkRecord> records;

 private:
  // One connection of the publication, as the listener sees it during one round.
  struct Link {
    ros::SubscriberLink* link;
    ros::TransportSubscriberLink* tcp;  // null for an in-process subscriber: it has no queue
    LinkRecord* record;
  };

  // Brings `records` and `round_` up to date with the publication's connections, notes what each
  // took since the last look and since when it is stalled, and returns the most room a
  // connection that still writes has; nothing when none holds the publisher back (no
  // connection, or all stalled).
  std::optional<std::size_t> update_room(const ros::V_SubscriberLink& links, std::size_t depth,
                                         Clock::time_point now);

  std::vector<Link> round_;
};

std::optional<std::size_t> UpPublisher::Shared::update_room(const ros::V_SubscriberLink& links,
                                                            std::size_t depth,
                                                            Clock::time_point now) {
  // Connections that closed are forgotten, new ones added; pointers into `records` are taken
  // once it no longer changes.
  auto find = [this](int id) {
    return std::find_if(records.begin(), records.end(),
                        [id](const LinkRecord& r) { return r.id == id; });
  };
  for (auto& r : records) r.present = false;
  for (const auto& link : links) {
    if (auto* tcp = dynamic_cast<ros::TransportSubscriberLink*>(link.get())) {
      const auto it = find(tcp->getConnectionID());
      if (it != records.end()) {
        it->present = true;
      } else {
        records.emplace_back().id = tcp->getConnectionID();
        records.back().present = true;
      }
    }
  }
  std::erase_if(records, [](const LinkRecord& r) { return !r.present; });
  round_.clear();
  for (const auto& link : links) {
    auto* tcp = dynamic_cast<ros::TransportSubscriberLink*>(link.get());
    round_.push_back(Link{link.get(), tcp, tcp ? &*find(tcp->getConnectionID()) : nullptr});
  }

  std::optional<std::size_t> room;
  for (const auto& l : round_) {
    if (!l.tcp) continue;
    LinkRecord& r = *l.record;
    const std::size_t in_queue = queued(*l.tcp);
    // Whole messages, not bytes: one that takes longer than the stall limit to write (a large
    // message to a subscriber on a slow network) must not hold the reader, and with it the
    // server's pongs, until the watchdog ends the link.
    const std::uint64_t taken = r.enqueued - r.dropped - in_queue;
    if (in_queue < depth) {
      r.full_since.reset();
    } else if (!r.full_since || taken != r.taken) {
      r.full_since = now;
    }
    r.taken = taken;
    if (r.full_since && now - *r.full_since >= stall_limit) continue;  // stalled
    room = std::max(room.value_or(0), depth - std::min(in_queue, depth));
  }
  return room;
}

void UpPublisher::Shared::on_poll() {
  last_round.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex);
    if (waiting.empty() && !refused) return;  // nothing offered: nothing to look at
  }
  const auto now = Clock::now();
  const std::size_t depth = publication->getMaxQueue();
  std::optional<std::size_t> room_after;
  {
    ros::Publication& pub = *publication;
    boost::mutex::scoped_lock links_lock(pub.*member(PublicationLinksMutex{}));
    const ros::V_SubscriberLink& links = pub.*member(PublicationLinks{});
    if (pub.isDropped()) {
      // Unadvertised, or roscpp shutting down: nothing will go out, nobody holds back.
      round_.clear();
      std::lock_guard lock(mutex);
      dropped.fetch_add(waiting.size(), std::memory_order_relaxed);
      waiting.clear();
    } else {
      const std::optional<std::size_t> room = update_room(links, depth, now);
      std::vector<ros::SerializedMessage> batch;
      {
        std::lock_guard lock(mutex);
        const std::size_t n = std::min(waiting.size(), room.value_or(waiting.size()));
        std::move(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n),
                  std::back_inserter(batch));
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
        // Until the connections are measured again below, the room is what is left of it.
        window = room ? *room - n : depth;
      }
      // What Publication::enqueueMessage does, with each drop counted on the way: roscpp drops
      // the oldest message of a connection whose queue holds `depth` when it enqueues another.
      for (const ros::SerializedMessage& m : batch) {
        for (const auto& l : round_) {
          if (l.tcp) {
            if (queued(*l.tcp) >= depth) {
              ++l.record->dropped;
              dropped.fetch_add(1, std::memory_order_relaxed);
            }
            ++l.record->enqueued;
          }
          l.link->enqueueMessage(m, /*ser=*/true, /*nocopy=*/false);
        }
        pub.incrementSequence();
      }
      room_after = batch.empty() ? room : update_room(links, depth, now);
    }
  }

  bool notify = false;
  {
    std::lock_guard lock(mutex);
    window = room_after.value_or(depth);
    if (refused && waiting.size() < window) {
      refused = false;
      notify = true;
    }
  }
  if (notify) on_room();
}

UpPublisher::UpPublisher(const std::string& topic, std::uint32_t queue_size,
                         std::function<void()> on_room, std::chrono::milliseconds stall_limit) {
  // roscpp reads 0 as a queue without bound, which nothing here could hold back for.
  if (queue_size == 0) throw RosError("The queue of " + topic + " needs a size");
  try {
    ros::NodeHandle nh;
    publisher_ = nh.advertise<MultiArrayMsg>(topic, queue_size, /*latch=*/false);
    if (!publisher_) throw RosError("Failed to advertise " + topic);
  } catch (const ros::Exception& e) {
    throw RosError(e.what());
  }
  ros::PublicationPtr publication =
      ros::TopicManager::instance()->lookupPublication(publisher_.getTopic());
  if (!publication) throw RosError("Failed to advertise " + topic);
  shared_ = std::make_shared<Shared>(std::move(publication), stall_limit, std::move(on_room));
  shared_->window = queue_size;
  listener_ = ros::PollManager::instance()->addPollThreadListener(
      [shared = shared_] { shared->on_poll(); });
}

UpPublisher::~UpPublisher() {
  // Waits for a call of the listener in progress: on_room is not called after this.
  ros::PollManager::instance()->removePollThreadListener(listener_);
}

void UpPublisher::Shared::push(std::span<const std::uint8_t> data, bool make_room) {
  ros::SerializedMessage m = ros::serialization::serializeMessage(ByteArrayView{data});
  bool first = false;
  {
    std::lock_guard lock(mutex);
    // Forced in, the bridge's own queue behaves as roscpp's do: the oldest goes, and is counted.
    if (make_room && waiting.size() >= publication->getMaxQueue()) {
      waiting.pop_front();
      dropped.fetch_add(1, std::memory_order_relaxed);
    }
    first = waiting.empty();
    waiting.push_back(std::move(m));
  }
  // roscpp's I/O thread may be waiting for its sockets while nothing waited here.
  if (first) ros::PollManager::instance()->getPollSet().signal();
}

bool UpPublisher::Shared::nobody_listens() {
  if (publication->hasSubscribers()) return false;
  publication->incrementSequence();  // as roscpp's own publish does, with nothing to send
  return true;
}

bool UpPublisher::offer(std::span<const std::uint8_t> data) {
  Shared& s = *shared_;
  if (s.nobody_listens()) return true;
  bool refuse = false;
  {
    std::lock_guard lock(s.mutex);
    refuse = s.waiting.size() >= s.window;
    s.refused = s.refused || refuse;
  }
  if (refuse) {
    // roscpp's I/O thread must look at the connections again, even if it waits for its sockets.
    ros::PollManager::instance()->getPollSet().signal();
    return false;
  }
  s.push(data, /*make_room=*/false);
  return true;
}

bool UpPublisher::starved(std::chrono::milliseconds quiet) const {
  const Clock::time_point last{
      Clock::duration{shared_->last_round.load(std::memory_order_relaxed)}};
  return Clock::now() - last > quiet;
}

void UpPublisher::force(std::span<const std::uint8_t> data) {
  if (!shared_->nobody_listens()) shared_->push(data, /*make_room=*/true);
}

std::uint64_t UpPublisher::dropped() const {
  return shared_->dropped.load(std::memory_order_relaxed);
}

}  // namespace ros_interface
