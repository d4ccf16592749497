/*
 * Collects what an application is built from (plugins, hooks, arguments and managed state) and
 * hands it over in one piece to the implementation that runs it. Setters return the builder so
 * that calls chain.
 */
#include "framework/framework.hpp"

#include <algorithm>
#include <cctype>

namespace framework {

std::optional<std::string> InvokeBody::header(std::string_view name) const {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  // Stored names are lower-case, so lowering the wanted name makes the lookup ignore case.
  auto it = headers.find(key);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Builder::Builder() : state_(std::make_shared<StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  // A second registration replaces the handler but adds another entry to the order.
  order_.push_back("window-event");
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  order_.push_back("setup");
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  order_.push_back("invoke");
  return *this;
}

Builder& Builder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

Builder::Parts Builder::take() {
  Parts p;
  p.state = std::move(state_);
  p.plugins = std::move(plugins_);
  p.window_event = std::move(window_event_);
  p.setup = std::move(setup_);
  p.invoke = std::move(invoke_);
  p.args = std::move(args_);
  // A fresh registry replaces the one moved out, because manage uses the pointer without a null
  // test.
  state_ = std::make_shared<StateRegistry>();
  order_.clear();
  return p;
}

}  // namespace framework
