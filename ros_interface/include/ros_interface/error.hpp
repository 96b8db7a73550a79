// The error type of the ROS interface.
#pragma once

#include <string>
#include <utility>

#include "platform/result.hpp"

namespace ros_interface {

class InterfaceError {
 public:
  enum class Kind { RosError, ParameterNotFound };

  // The ROS client library reported a failure; carries its description.
  static InterfaceError ros_error(std::string description);
  // The parameter server has no such parameter; carries the short parameter name.
  static InterfaceError parameter_not_found(std::string name);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // `RosError("...")` or `ParameterNotFound("...")`, the text quoted and escaped.
  std::string debug() const;

 private:
  InterfaceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using RosResult = platform::Result<T, InterfaceError>;

}  // namespace ros_interface
