// Loading and the debug form of the bridge parameters.
#include "params.hpp"

#include "platform/text.hpp"

using ros_interface::InterfaceError;
using ros_interface::RosResult;

namespace {

// An absent parameter takes `fallback`; every other error is passed on.
template <class T>
RosResult<T> or_default(RosResult<T> read, T fallback) {
  if (!read && read.error().kind() == InterfaceError::Kind::ParameterNotFound) return fallback;
  return read;
}

}  // namespace

RosResult<Params> Params::load(const std::string& node_name) {
  Params p;
  auto read_only = or_default(ros_interface::get_param<bool>(node_name, "read_only"), false);
  if (!read_only) return platform::Err{std::move(read_only).error()};
  p.read_only = *read_only;

  auto url = or_default(ros_interface::get_param<std::string>(node_name, "url"), std::string());
  if (!url) return platform::Err{std::move(url).error()};
  p.url = std::move(*url);
  return p;
}

std::string Params::debug() const {
  return std::string("Params { read_only: ") + (read_only ? "true" : "false") +
         ", url: " + platform::debug_quoted(url) + " }";
}
