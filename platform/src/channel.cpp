// The list of live channels, for releasing the tasks parked on them when a runtime stops.
#include "platform/channel.hpp"

#include <unordered_set>

namespace platform::detail {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_set<ParkedWaiters*> channels;
};

// Never destroyed: channels may outlive static destruction order.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void track_channel(const std::shared_ptr<ParkedWaiters>& channel) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.channels.insert(channel.get());
}

ParkedWaiters::~ParkedWaiters() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.channels.erase(this);
}

void release_parked_waiters(const boost::asio::execution_context* context) {
  // Owning references, taken under the registry's lock: a channel whose last owner is going
  // has a failing weak reference and is skipped; its destructor waits for the lock.
  std::vector<std::shared_ptr<ParkedWaiters>> live;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    live.reserve(r.channels.size());
    for (ParkedWaiters* c : r.channels) {
      if (auto owner = c->weak_from_this().lock()) live.push_back(std::move(owner));
    }
  }
  for (auto& c : live) c->release(context);
  // Dropping `live` may destroy channels, which take the registry's lock: not held here.
}

}  // namespace platform::detail
