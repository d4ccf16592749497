// The shell group of application commands.
#include "commands/commands.hpp"

#include "notify/commands.hpp"
#include "shell/labels/labels.hpp"
#include "shell/title_bar/title_bar.hpp"
#include "shell/update_location/update_location.hpp"

namespace app_lib::commands {

namespace {

// The labels object is read as one argument, so a bad one ends the call before any label changes.
Result<Reply> set_shell_labels(Call& c) {
  TOLVA_TRY(labels, c.args.labels("labels"));
  // The inner braces fill the labels by position: open, quit, settings, edit, view, window. They
  // must match the field order of the receiving type.
  shell::labels::set_shell_labels(c.app(),
                                  {labels.open, labels.quit, labels.settings, labels.edit, labels.view, labels.window});
  return kNullReply;
}

Result<Reply> show_notification(Call& c) {
  // Arguments are read into locals first and copied over only when all of them are good, so a bad
  // one shows no notification.
  notify::commands::ShowArgs a;
  TOLVA_TRY(title, c.args.text("title"));
  TOLVA_TRY(body, c.args.text("body"));
  TOLVA_TRY(context, c.args.opt_text("context"));
  TOLVA_TRY(icon_data, c.args.opt_text("iconData"));
  TOLVA_TRY(icon_key, c.args.opt_text("iconKey"));
  TOLVA_TRY(tag, c.args.opt_text("tag"));
  TOLVA_TRY(suppress, c.args.boolean("suppressPopup"));
  TOLVA_TRY(count, c.args.u32("count"));
  a.title = std::move(title);
  a.body = std::move(body);
  a.context = std::move(context);
  a.icon_data = std::move(icon_data);
  a.icon_key = std::move(icon_key);
  a.tag = std::move(tag);
  a.suppress_popup = suppress;
  a.count = count;  // read and ignored
  notify::commands::show_notification(c.app(), a);
  return kNullReply;
}

Result<Reply> clear_notification(Call& c) {
  TOLVA_TRY(tag, c.args.text("tag"));
  notify::commands::clear_notification(c.app(), tag);
  return kNullReply;
}

Result<Reply> place_traffic_lights(Call& c) {
  TOLVA_TRY(x, c.args.f64("x"));
  TOLVA_TRY(center_y, c.args.f64("centerY"));
  // Needs the calling window as well as the application, so the position applies to the window
  // whose page made the call.
  auto r = shell::title_bar::place_traffic_lights(c.app(), c.invoke.window, x, center_y);
  if (!r) return framework::make_error(r.error());
  return Reply(std::move(r.value()));
}

Result<Reply> update_location(Call&) {
  auto r = shell::self_update::update_location();
  if (!r) return framework::make_error(r.error());
  // The framework's JSON type keeps insertion order, so the page receives bundle before
  // replaceable.
  Json out = Json::object();
  out["bundle"] = r->bundle;
  out["replaceable"] = r->replaceable;
  return Reply(std::move(out));
}

// Shares its name with the table in commands.cpp; the unnamed namespaces keep the two apart.
constexpr Command kTable[] = {
    {"update_location", Runs::Sync, update_location},
    {"set_shell_labels", Runs::Sync, set_shell_labels},
    {"show_notification", Runs::Sync, show_notification},
    {"clear_notification", Runs::Sync, clear_notification},
    {"place_traffic_lights", Runs::Async, place_traffic_lights},
};

}  // namespace

std::span<const Command> shell_commands() { return kTable; }

}  // namespace app_lib::commands
