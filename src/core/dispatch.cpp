/*
 * Finds a command by name, runs its handler inline or on one of two pools, and passes the answer
 * to the invocation's resolve callback. Handlers read arguments through Call, whose lookups turn
 * missing or misshapen values into error texts naming the key and command.
 */
#include "core/dispatch.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/pool.h"

namespace desktop {

std::string Call::missing_error(std::string_view key) const {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, inv.command,
                     inv.command, key);
}

std::string Call::shape_error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, reason);
}

// The returned pointer refers into the invocation's payload and lives no longer than it. A bytes
// payload is an error even for an optional key, while JSON that is not an object counts as having
// no keys.
Result<const Json*> Call::lookup(std::string_view key, bool required) const {
  if (std::holds_alternative<Bytes>(inv.payload)) {
    return err(fmt::format(
        "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes "
        "payload",
        key, inv.command, inv.command, key));
  }
  const Json& obj = std::get<Json>(inv.payload);
  if (obj.is_object()) {
    auto it = obj.find(std::string(key));
    if (it != obj.end()) return &*it;
  }
  if (required) return err(missing_error(key));
  return static_cast<const Json*>(nullptr);
}

Result<CallChannel> Call::channel(std::string_view key) const {
  QUILL_TRY(const Json* v, lookup(key, true));
  if (v->is_string()) return CallChannel(inv.channels, v->get<std::string>());
  if (v->is_object()) {
    auto it = v->find("$channel");
    // A numeric id is turned into text, so {"$channel": 7} and {"$channel": "7"} both give "7". A
    // bare number without the object is refused.
    if (it != v->end() && (it->is_string() || it->is_number_unsigned() || it->is_number_integer()))
      return CallChannel(inv.channels, it->is_string() ? it->get<std::string>() : it->dump());
  }
  return err(shape_error(key, "invalid type: " + json_unexpected(*v) + ", expected a channel"));
}

void CommandTable::add(std::string name, Exec exec, Handler h) {
  // Adding a name again replaces the earlier entry.
  commands_[std::move(name)] = CommandSpec{exec, std::move(h)};
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [k, _] : commands_) out.push_back(k);
  return out;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// The agent workspace shows its commands' errors to the user as they come;
// each one lands in the log too.
bool agent_workspace_command(std::string_view name) {
  return name.starts_with("tarnel_") || name == "run_agent" || name == "cancel_agent" || name == "detect_agents";
}

void run_call(App& app, const CommandSpec& spec, Invocation& inv) {
  Answer a;
  try {
    Call call(app, inv);
    a = spec.handler(call);
  } catch (const std::exception& e) {
    // A handler fault still answers, so the page's promise never hangs.
    a = Answer(err(fmt::format("internal error in {}: {}", inv.command, e.what())));
  }
  // Logging comes before resolve because the answer is moved away there.
  if (a.is_error() && agent_workspace_command(inv.command))
    log::error(log::kCommands, "[commands] {} failed: {}", inv.command, log::shorten(a.error));
  if (inv.resolve) inv.resolve(std::move(a));
}

}  // namespace

bool dispatch_command(App& app, const CommandTable& table, Invocation inv) {
  const CommandSpec* spec = table.find(inv.command);
  // Returning here destroys the invocation without calling resolve, leaving the reply to the
  // caller.
  if (!spec) return false;
  if (spec->exec == Exec::Sync) {
    run_call(app, *spec, inv);
    return true;
  }
  // The task shares ownership of the invocation, keeping the payload alive after this function
  // returns. The application and table are held by reference and pointer, so both must outlive
  // queued tasks.
  auto shared = std::make_shared<Invocation>(std::move(inv));
  auto task = [&app, spec, shared] { run_call(app, *spec, *shared); };
  if (spec->exec == Exec::Blocking) {
    blocking_pool().spawn(task);
  } else {
    worker_pool().spawn(task);
  }
  return true;
}

}  // namespace desktop
