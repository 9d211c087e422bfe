#include "platform/interface/status_item.h"

#include <gio/gio.h>

namespace platform::interface {

struct StatusItemState {
  StatusItem::Options options;
  GDBusConnection* bus = nullptr;
};

std::shared_ptr<StatusItem> StatusItem::create(Options options, GDBusConnection* bus) {
  auto state = std::make_shared<StatusItemState>();
  state->options = std::move(options);
  state->bus = bus;
  return std::shared_ptr<StatusItem>(new StatusItem(std::move(state)));
}

StatusItem::StatusItem(std::shared_ptr<StatusItemState> state) : state_(std::move(state)) {}

StatusItem::~StatusItem() = default;

void StatusItem::start() {}

void StatusItem::stop() {}

void StatusItem::setActivateHandler(std::function<void(int x, int y)>) {}

void StatusItem::setMenu(std::vector<MenuEntry>) {}

void StatusItem::setHostHandler(std::function<void(bool hostPresent)>) {}

bool StatusItem::isRegistered() const { return false; }

std::string StatusItem::busName() const { return {}; }

std::string StatusItem::takeActivationToken() { return {}; }

}  // namespace platform::interface
