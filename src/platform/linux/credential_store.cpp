/*
 * Keeps secrets either in a mutex-guarded map or in the desktop's Secret Service, behind one
 * interface. Each Secret Service operation starts an asynchronous libsecret call on a private main
 * context, runs that context until the result arrives or a timer cancels the call, then hands the
 * result to the matching finish function. Which store the process uses is decided once, by asking
 * the session bus for the service, and is then kept in a mutex-guarded slot.
 */
#include "platform/credential_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/log.h"

namespace desktop::platform {

// --- memory --------------------------------------------------------------

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service,
                                                               std::string_view account) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::pair{std::string(service), std::string(account)});
  // A missing entry is a success holding nullopt, so callers can tell it from a store failure.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::save(std::string_view service, std::string_view account,
                                   std::string_view value) {
  std::lock_guard lock(mu_);
  entries_[std::pair{std::string(service), std::string(account)}] = std::string(value);
  return {};
}

Status MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // Erasing a key that isn't there does nothing, which makes removing twice a success.
  entries_.erase(std::pair{std::string(service), std::string(account)});
  return {};
}

// --- Secret Service --------------------------------------------------------

namespace {

const SecretSchema* schema() {
  // The attribute list ends at the entry with the null name. The attribute names here must match
  // the ones passed in the lookup, store and clear calls below.
  static const SecretSchema s = {
      "com.tovuna.roverazer.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Builds the message and takes ownership of `e`, which may be null; callers must not free or read
// it afterwards. The timeout is tested first because cancelling usually leaves a GError about the
// cancellation, which would hide the real cause. With a bound of 500 the text ends in "within 500
// ms".
std::string error_text(GError* e, bool timed_out, std::chrono::milliseconds bound) {
  std::string text;
  if (timed_out) {
    text = std::string(kCredentialTimeoutPrefix) + " " + std::to_string(bound.count()) + " ms";
  } else {
    text = e && e->message ? e->message : "unknown credential store failure";
  }
  if (e) g_error_free(e);
  return text;
}

// Runs one asynchronous libsecret call on a private main context and waits
// for it at most `bound`; past that the call is cancelled and awaited.
class BoundedCall {
 public:
  // GLib delivers an asynchronous result to the context that was the thread's default when the
  // call began. The object must therefore exist before the libsecret call is started, and must be
  // used and destroyed on that same thread.
  explicit BoundedCall(std::chrono::milliseconds bound)
      : bound_(bound), ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(ctx_);
  }
  ~BoundedCall() {
    if (result_) g_object_unref(result_);
    g_object_unref(cancel_);
    // The context is popped before its last own reference goes, restoring whatever default the
    // thread had before.
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() { return cancel_; }
  static void done(GObject*, GAsyncResult* res, gpointer self) {
    // The result is only lent for the duration of the callback, so a reference is taken for the
    // finish function to use later. Setting the field also ends the loop in wait().
    static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(res));
  }
  // Returns a result owned by this object, so it must not be unreferenced by the caller. A timeout
  // only requests cancellation; the loop goes on until done() has run, because the pending call
  // holds a pointer to this object on the caller's stack. Leaving earlier would let the callback
  // write to a dead object.
  GAsyncResult* wait() {
    GSource* timer = g_timeout_source_new(static_cast<guint>(bound_.count()));
    g_source_set_callback(
        timer,
        [](gpointer self) -> gboolean {
          auto* call = static_cast<BoundedCall*>(self);
          call->timed_out_ = true;
          g_cancellable_cancel(call->cancel_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // The timer sits on the private context, the only one this loop runs; on another context it
    // would not fire here.
    g_source_attach(timer, ctx_);
    while (!result_) g_main_context_iteration(ctx_, TRUE);
    // When the result came first the timer is still attached and has to be removed.
    g_source_destroy(timer);
    g_source_unref(timer);
    return result_;
  }
  bool timed_out() const { return timed_out_; }
  std::chrono::milliseconds bound() const { return bound_; }

 private:
  std::chrono::milliseconds bound_;
  GMainContext* ctx_;
  GCancellable* cancel_;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
};

// libsecret takes the names as C strings, which end at the first NUL. Without this check "a\0b"
// and "a" would address the same entry.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds bound) : bound_(bound) {}

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    if (has_nul(service) || has_nul(account)) return err("credential names cannot hold NUL");
    // The views need not end in NUL, so copies supply the C strings; they stay alive until the
    // call has finished.
    std::string s(service), a(account);
    BoundedCall call(bound_);
    secret_password_lookup(schema(), call.cancellable(), &BoundedCall::done, &call, "service",
                           s.c_str(), "account", a.c_str(), nullptr);
    GError* e = nullptr;
    SecretValue* value = secret_password_lookup_binary_finish(call.wait(), &e);
    // Once the timer has fired the read counts as failed, even if a value arrived before the
    // cancellation took hold. That value still has to be released.
    if (e || call.timed_out()) {
      if (value) secret_value_unref(value);
      return err(error_text(e, call.timed_out(), bound_));
    }
    // Neither a value nor an error means that no entry matched.
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The explicit length keeps NUL bytes inside the secret, which are allowed in values though
    // not in names.
    std::string text(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(text));
  }

  Status save(std::string_view service, std::string_view account,
              std::string_view value) override {
    if (has_nul(service) || has_nul(account)) return err("credential names cannot hold NUL");
    std::string s(service), a(account);
    std::string label = s + " " + a;
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                           "text/plain");
    BoundedCall call(bound_);
    secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                 call.cancellable(), &BoundedCall::done, &call, "service",
                                 s.c_str(), "account", a.c_str(), nullptr);
    // Drops this function's own reference; the running call holds the one it needs.
    secret_value_unref(secret);
    GError* e = nullptr;
    gboolean stored = secret_password_store_finish(call.wait(), &e);
    // After a timeout the save is reported as failed whether or not the write went through, so an
    // error doesn't prove that the old value is still there.
    if (!stored || e || call.timed_out()) return err(error_text(e, call.timed_out(), bound_));
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    if (has_nul(service) || has_nul(account)) return err("credential names cannot hold NUL");
    std::string s(service), a(account);
    BoundedCall call(bound_);
    secret_password_clear(schema(), call.cancellable(), &BoundedCall::done, &call, "service",
                          s.c_str(), "account", a.c_str(), nullptr);
    GError* e = nullptr;
    secret_password_clear_finish(call.wait(), &e);  // false without error: nothing to remove
    if (e || call.timed_out()) return err(error_text(e, call.timed_out(), bound_));
    return {};
  }

  bool persistent() const override { return true; }

 private:
  std::chrono::milliseconds bound_;
};

// A session bus we may use without autolaunching one: an address in the
// environment, or the per-user socket in the runtime folder.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  std::string socket = std::string(runtime) + "/bus";
  // With XDG_RUNTIME_DIR=/run/user/1000 this looks at /run/user/1000/bus, and an ordinary file of
  // that name does not count.
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Asks the bus daemon one question in one of two shapes. With a `name` the method takes that
// string and answers a boolean; with null it takes no argument and answers a list of names, which
// is searched for the Secret Service. A failed call counts as "no".
bool bus_has(GDBusConnection* bus, const char* method, const char* name, int timeout_ms) {
  GError* e = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", method,
                                  name ? g_variant_new("(s)", name) : nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &e);
  if (!reply) {
    if (e) g_error_free(e);
    return false;
  }
  bool found = false;
  if (name) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned;
  } else {
    GVariantIter* iter = nullptr;
    const gchar* each = nullptr;
    g_variant_get(reply, "(as)", &iter);
    // "&s" borrows each string from the reply, so nothing is freed per item and the reply must
    // outlive the loop.
    while (g_variant_iter_next(iter, "&s", &each)) {
      if (std::string_view(each) == "org.freedesktop.secrets") found = true;
    }
    g_variant_iter_free(iter);
  }
  g_variant_unref(reply);
  return found;
}

struct SystemSlot {
  std::mutex mu;
  std::shared_ptr<CredentialStore> store;
  bool warned = false;
};

SystemSlot& system_slot() {
  static SystemSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds bound) {
  return std::make_shared<SecretServiceStore>(bound);
}

bool secret_service_reachable(std::chrono::milliseconds bound) {
  if (!session_bus_configured()) return false;
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    if (e) g_error_free(e);
    return false;
  }
  int timeout = static_cast<int>(bound.count());
  // A running service settles it with the first query; the second finds one that the bus could
  // start on demand. Each query gets the full bound of its own.
  bool found = bus_has(bus, "NameHasOwner", "org.freedesktop.secrets", timeout) ||
               bus_has(bus, "ListActivatableNames", nullptr, timeout);
  g_object_unref(bus);
  return found;
}

std::shared_ptr<CredentialStore> system_credential_store() {
  auto& slot = system_slot();
  // Held during the bus queries too, so threads racing on first use wait and then receive the same
  // store.
  std::lock_guard lock(slot.mu);
  if (slot.store) return slot.store;
  if (secret_service_reachable()) {
    slot.store = make_secret_service_store();
    return slot.store;
  }
  // One memory store for the whole process, so what is saved can be read back.
  static auto memory = std::make_shared<MemoryCredentialStore>();
  slot.store = memory;
  // The flag is separate from the store, so choosing the memory store again after the slot was
  // emptied doesn't log twice.
  if (!slot.warned) {
    slot.warned = true;
    log::error("desktop_lib::keychain", "{}", kMemoryFallbackWarning);
  }
  return slot.store;
}

#if defined(QUILL_TEST_HOOKS_BUILT)
void set_system_credential_store_for_tests(std::shared_ptr<CredentialStore> store) {
  auto& slot = system_slot();
  std::lock_guard lock(slot.mu);
  // A null store empties the slot, and the next system_credential_store() call chooses afresh.
  slot.store = std::move(store);
}
#endif

}  // namespace desktop::platform
