// The /ws_up publisher with back-pressure from its subscriber connections.
//
// ros::Publisher::publish only appends the message to a queue that roscpp's I/O thread later
// copies into every subscriber connection's queue of queue_size, dropping the oldest of each when
// it is full. A publisher faster than that thread writes loses most of a burst, and nobody is
// told. Here the bridge hands its serialized messages to a small queue of its own, `waiting`,
// and a listener on roscpp's I/O thread (which runs after each round of socket writes) moves them
// into the connections' queues only as far as the connection with the most room can take them,
// and counts each message a fuller connection then drops. The bridge offers no more than that
// room: the reader stops reading, and TCP's window holds the server back.
//
// roscpp keeps the list of a publication's connections and each connection's queue to itself;
// the listener reads them through the members' pointers (Expose below), on the thread that
// changes them, under roscpp's own locks, in roscpp's order (links, then each queue).
#include "ros_interface/up_publisher.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include <ros/node_handle.h>
#include <ros/poll_manager.h>
#include <ros/publication.h>
#include <ros/serialization.h>
#include <ros/topic_manager.h>
#include <ros/transport_subscriber_link.h>

#include "ros_interface/error.hpp"
#include "ros_interface/message.hpp"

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
struct Connection {
  int id = 0;                                   // roscpp's connection ID, never reused
  std::uint64_t enqueued = 0;                   // messages put in its queue
  std::uint64_t dropped = 0;                    // of those, how many pushed out an older one
  std::uint64_t taken = 0;                      // messages it took from its queue to write them
  std::optional<Clock::time_point> full_since;  // full, and has taken nothing since
  bool present = false;                         // still a connection of the publication
};

}  // namespace

struct UpPublisher::Shared {
  Shared(ros::PublicationPtr p, std::function<void()> room)
      : publication(std::move(p)), on_room(std::move(room)) {}

  // Called on roscpp's I/O thread after each round of its poll loop.
  void on_poll();

  // Both threads.
  std::mutex mutex;
  std::deque<ros::SerializedMessage> waiting;  // offered, not yet in the connections' queues
  std::size_t window = 0;  // how many may wait: the most room of a connection that takes
  bool refused = false;    // offer() refused one since on_room was last called
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> closed{false};

  // roscpp's I/O thread only (the publication is roscpp's, thread-safe as it uses it).
  const ros::PublicationPtr publication;
  const std::function<void()> on_room;
  std::vector<Connection> connections;

 private:
  // One connection of the publication, as the listener sees it during one round.
  struct Link {
    ros::SubscriberLink* link;
    ros::TransportSubscriberLink* tcp;  // null for an in-process subscriber: it has no queue
    Connection* known;
  };

  // Matches the publication's connections with what is known of them, notes what each took
  // since the last round and when it stalled. The most room a connection that still takes
  // messages has; nothing when none holds the publisher back (no connection, or all stalled).
  std::optional<std::size_t> survey(const ros::V_SubscriberLink& links, std::size_t depth,
                                    Clock::time_point now);

  std::vector<Link> round_;
};

std::optional<std::size_t> UpPublisher::Shared::survey(const ros::V_SubscriberLink& links,
                                                       std::size_t depth, Clock::time_point now) {
  // Connections that closed are forgotten, new ones added; pointers into `connections` are
  // taken once it no longer changes.
  auto known = [this](int id) {
    return std::find_if(connections.begin(), connections.end(),
                        [id](const Connection& c) { return c.id == id; });
  };
  for (auto& c : connections) c.present = false;
  for (const auto& link : links) {
    if (auto* tcp = dynamic_cast<ros::TransportSubscriberLink*>(link.get())) {
      const auto it = known(tcp->getConnectionID());
      if (it != connections.end()) {
        it->present = true;
      } else {
        connections.emplace_back().id = tcp->getConnectionID();
        connections.back().present = true;
      }
    }
  }
  std::erase_if(connections, [](const Connection& c) { return !c.present; });
  round_.clear();
  for (const auto& link : links) {
    auto* tcp = dynamic_cast<ros::TransportSubscriberLink*>(link.get());
    round_.push_back(Link{link.get(), tcp, tcp ? &*known(tcp->getConnectionID()) : nullptr});
  }

  std::optional<std::size_t> room;
  for (const auto& l : round_) {
    if (!l.tcp) continue;
    Connection& c = *l.known;
    const std::size_t in_queue = queued(*l.tcp);
    const std::uint64_t taken = c.enqueued - c.dropped - in_queue;
    if (in_queue < depth) {
      c.full_since.reset();
    } else if (!c.full_since || taken != c.taken) {
      c.full_since = now;
    }
    c.taken = taken;
    if (c.full_since && now - *c.full_since >= kStallLimit) continue;  // stalled
    room = std::max(room.value_or(0), depth - std::min(in_queue, depth));
  }
  return room;
}

void UpPublisher::Shared::on_poll() {
  if (closed.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(mutex);
    if (waiting.empty() && !refused) return;  // the usual case: nothing to do here
  }
  const auto now = Clock::now();
  const std::size_t depth = std::max<std::size_t>(publication->getMaxQueue(), 1);
  std::optional<std::size_t> room_after;
  {
    ros::Publication& pub = *publication;
    boost::mutex::scoped_lock links_lock(pub.*member(PublicationLinksMutex{}));
    if (pub.isDropped()) return;
    const ros::V_SubscriberLink& links = pub.*member(PublicationLinks{});
    const std::optional<std::size_t> room = survey(links, depth, now);

    std::vector<ros::SerializedMessage> batch;
    {
      std::lock_guard lock(mutex);
      const std::size_t n = std::min(waiting.size(), room.value_or(waiting.size()));
      std::move(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n),
                std::back_inserter(batch));
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // What Publication::enqueueMessage does, with each drop counted on the way: roscpp drops
    // the oldest message of a connection whose queue holds `depth` when it enqueues another.
    for (const ros::SerializedMessage& m : batch) {
      for (const auto& l : round_) {
        if (l.tcp) {
          if (queued(*l.tcp) >= depth) {
            ++l.known->dropped;
            dropped.fetch_add(1, std::memory_order_relaxed);
          }
          ++l.known->enqueued;
        }
        l.link->enqueueMessage(m, /*ser=*/true, /*nocopy=*/false);
      }
      pub.incrementSequence();
    }
    room_after = batch.empty() ? room : survey(links, depth, now);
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
                         std::function<void()> on_room) {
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
  shared_ = std::make_shared<Shared>(std::move(publication), std::move(on_room));
  shared_->window = queue_size;
  listener_ = ros::PollManager::instance()->addPollThreadListener(
      [shared = shared_] { shared->on_poll(); });
}

UpPublisher::~UpPublisher() {
  shared_->closed.store(true, std::memory_order_release);
  listener_.disconnect();
}

bool UpPublisher::offer(std::span<const std::uint8_t> data) {
  Shared& s = *shared_;
  // As roscpp's own publish: with no subscriber, nothing to serialize or send.
  if (!s.publication->hasSubscribers()) {
    s.publication->incrementSequence();
    return true;
  }
  bool refuse = false;
  {
    std::lock_guard lock(s.mutex);
    refuse = s.waiting.size() >= s.window;
    s.refused = s.refused || refuse;
  }
  // roscpp's I/O thread may be waiting for its sockets: it must look at the connections again
  // for the refused message, or take the new one.
  auto& poll = ros::PollManager::instance()->getPollSet();
  if (refuse) {
    poll.signal();
    return false;
  }
  ros::SerializedMessage m = ros::serialization::serializeMessage(ByteArrayView{data});
  bool first = false;
  {
    std::lock_guard lock(s.mutex);
    first = s.waiting.empty();
    s.waiting.push_back(std::move(m));
  }
  if (first) poll.signal();
  return true;
}

std::uint64_t UpPublisher::dropped() const {
  return shared_->dropped.load(std::memory_order_relaxed);
}

}  // namespace ros_interface
