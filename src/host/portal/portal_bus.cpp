/*
 * Talks to the desktop portal over a private session bus connection whose signals are delivered by
 * a main loop on its own thread. Subscriptions are added and removed on that thread, while plain
 * calls block the thread that makes them. A request instead waits for its answer on a temporary
 * context of the calling thread, so it doesn't depend on the loop thread. Failures of the bus come
 * back as text in the std::expected.
 */
#include "host/portal/portal_bus.hpp"

#include <atomic>
#include <future>

namespace host::portal {

namespace {

// Takes over the error and frees it, so the caller must not use the pointer afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

int timeout_ms(std::chrono::milliseconds timeout) { return static_cast<int>(timeout.count()); }

struct Subscription {
  std::function<void(GVariant*)> on_signal;
};

void deliver(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
  static_cast<Subscription*>(data)->on_signal(params);
}

}  // namespace

std::expected<std::shared_ptr<PortalBus>, std::string> PortalBus::connect() {
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected("no session bus: " + take_error(error));
  // A connection of our own: closing it cannot end the program, and the portal sees one peer.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) return std::unexpected("cannot connect to the session bus: " + take_error(error));
  // GLib would otherwise end the process when a message bus connection is lost.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return std::shared_ptr<PortalBus>(new PortalBus(connection));
}

PortalBus::PortalBus(GDBusConnection* connection)
    : connection_(connection), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  // ":1.42" appears as "1_42" in the paths of the portal's requests and sessions.
  std::string name = g_dbus_connection_get_unique_name(connection_);
  for (char c : name.substr(name.starts_with(':') ? 1 : 0)) sender_part_ += (c == '.') ? '_' : c;
  // The constructor waits until the new thread owns the context. Pushing it as thread default
  // acquires it, so the invoke below runs its lambda on that thread. `running` is a local of the
  // constructor, one more reason to wait.
  std::promise<void> running;
  thread_ = std::thread([this, &running] {
    g_main_context_push_thread_default(context_);
    g_main_context_invoke(
        context_, [](gpointer p) -> gboolean {
          static_cast<std::promise<void>*>(p)->set_value();
          return G_SOURCE_REMOVE;
        },
        &running);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  running.get_future().wait();
}

PortalBus::~PortalBus() {
  // The order matters: close the connection, stop the loop, join, and then drain the context,
  // which this thread can acquire once the other has let go. The last reference must not be
  // dropped on thread_ itself, because a thread cannot join itself.
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_main_loop_quit(loop_);
  thread_.join();
  // Subscriptions' destroy notifications may still be queued on the context.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void PortalBus::run_on_thread(const std::function<void()>& work) {
  // A signal callback already runs on this thread. Queuing the work and waiting for it there would
  // block the loop that has to run it.
  if (g_main_context_is_owner(context_)) {
    work();
    return;
  }
  // The job lives on the caller's stack and only points to the work, so the caller has to wait for
  // `done` before it returns.
  struct Job {
    const std::function<void()>* work;
    std::promise<void> done;
  } job{&work, {}};
  g_main_context_invoke(
      context_, [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        (*j->work)();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  job.done.get_future().wait();
}

// Blocks the calling thread for up to `timeout`; made from a signal callback, it would hold up the
// other signals too. No reply type is asked for, so callers check the type before they unpack the
// tuple.
std::expected<Variant, std::string> PortalBus::call(const char* interface, const char* method, GVariant* params,
                                                    std::chrono::milliseconds timeout, const char* path) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, kPortalName, path, interface, method, params,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  return Variant(reply);
}

std::expected<Variant, std::string> PortalBus::property(const char* interface, const char* name,
                                                        std::chrono::milliseconds timeout) {
  auto reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), timeout);
  if (!reply) return std::unexpected(reply.error());
  if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(v)"))) return std::unexpected("a malformed property");
  GVariant* boxed = nullptr;
  // Unpacking "v" gives a new reference to the inner value, which the returned Variant then owns.
  g_variant_get(reply->get(), "(v)", &boxed);
  return Variant(boxed);
}

std::expected<uint32_t, std::string> PortalBus::interface_version(const char* interface,
                                                                  std::chrono::milliseconds timeout) {
  auto value = property(interface, "version", timeout);
  if (!value) return std::unexpected(value.error());
  // g_variant_get_uint32 requires exactly this type, so any other is turned into an error first.
  if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_UINT32)) {
    return std::unexpected(std::string("the portal's ") + interface + " reports no version");
  }
  return g_variant_get_uint32(value->get());
}

std::string PortalBus::new_token() {
  // Shared by all connections in the process, so two tokens differ even if the random numbers
  // agree. The result holds only letters, digits and an underscore, as an object path element
  // requires.
  static std::atomic<unsigned> counter{0};
  return "scrivlet" + std::to_string(g_random_int()) + "_" + std::to_string(++counter);
}

std::string PortalBus::object_path(const char* kind, const std::string& token) const {
  // For the sender ":1.42", kind "request" and token "scrivlet7_1" this gives
  // "/org/freedesktop/portal/desktop/request/1_42/scrivlet7_1".
  return std::string(kPortalPath) + "/" + kind + "/" + sender_part_ + "/" + token;
}

unsigned PortalBus::subscribe(const char* interface, const char* member, const char* path, const char* arg0,
                              std::function<void(GVariant*)> on_signal) {
  unsigned id = 0;
  // GLib holds this object from here on and deletes it through the destroy notification once the
  // subscription is gone.
  auto* subscription = new Subscription{std::move(on_signal)};
  // Signals are delivered to the context that is the thread default when subscribing.
  run_on_thread([&] {
    id = g_dbus_connection_signal_subscribe(
        connection_, kPortalName, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE, deliver, subscription,
        [](gpointer p) { delete static_cast<Subscription*>(p); });
  });
  return id;
}

void PortalBus::unsubscribe(unsigned id) {
  // 0 stands for no subscription, so a holder can pass its id without checking whether it ever
  // subscribed.
  if (id == 0) return;
  // On the delivering thread, so no callback of this subscription runs after we return.
  run_on_thread([&] { g_dbus_connection_signal_unsubscribe(connection_, id); });
}

std::expected<PortalResponse, std::string> PortalBus::request(
    const char* interface, const char* method, const std::function<GVariant*(GVariantBuilder*)>& params,
    std::chrono::milliseconds timeout, std::stop_token stop) {
  // The same token goes into the options and into the path, which is how the path is known before
  // the portal replies.
  const std::string token = new_token();
  const std::string handle = object_path("request", token);

  struct Waiting {
    bool answered = false;
    PortalResponse response;
  } waiting;
  // The answer is awaited on a context of this call's own, subscribed before the call so a
  // quick response cannot be missed.
  GMainContext* context = g_main_context_new();
  // As the thread default, this context receives the Response signal. It is iterated only by this
  // thread inside this function, so `waiting` needs no lock.
  g_main_context_push_thread_default(context);
  unsigned id = g_dbus_connection_signal_subscribe(
      connection_, kPortalName, "org.freedesktop.portal.Request", "Response", handle.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* p, gpointer data) {
        auto* w = static_cast<Waiting*>(data);
        // A signal of another shape is ignored and the wait goes on. The "@a{sv}" below hands out
        // a reference that the response takes over.
        if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(ua{sv})"))) return;
        GVariant* results = nullptr;
        g_variant_get(p, "(u@a{sv})", &w->response.code, &results);
        w->response.results.reset(results);
        w->answered = true;
      },
      &waiting, nullptr);

  std::expected<PortalResponse, std::string> outcome = std::unexpected(std::string());
  GVariantBuilder* options = g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  GVariant* parameters = params(options);
  // Building the parameters ends the builder's contents but not its heap reference, which is
  // dropped here.
  g_variant_builder_unref(options);
  auto reply = call(interface, method, parameters, timeout);
  if (!reply) {
    outcome = std::unexpected(reply.error());
  } else if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(o)"))) {
    outcome = std::unexpected(std::string(method) + " answered with " + g_variant_get_type_string(reply->get()));
  } else {
    const char* returned = nullptr;
    g_variant_get(reply->get(), "(&o)", &returned);
    // The subscription listens on the predicted path alone, so an answer on any other path would
    // never arrive.
    if (handle != returned) {
      outcome = std::unexpected("the portal answered on an unexpected request path " + std::string(returned));
    } else {
      // The time is counted from the reply to the call, which had the same timeout of its own, so
      // the whole request can take nearly twice as long.
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!waiting.answered && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        // Wake up now and then to notice a stop request.
        GSource* tick = g_timeout_source_new(100);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        // Blocks until the signal or the tick, so a stop is noticed after about 100 ms at most.
        // The tick is destroyed each round, or unused ones would pile up when something else woke
        // the loop.
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
      }
      // An answer that has arrived counts even if a stop or the deadline came at the same moment.
      if (waiting.answered) {
        outcome = std::move(waiting.response);
      } else {
        (void)call("org.freedesktop.portal.Request", "Close", nullptr, std::chrono::seconds(2), handle.c_str());
        outcome = std::unexpected(stop.stop_requested() ? std::string("stopped")
                                                        : std::string(method) + " got no answer in time");
      }
    }
  }
  // Unsubscribe first and then drain, so whatever is still queued on this context runs while
  // `waiting` exists. The context is popped before its last reference goes.
  g_dbus_connection_signal_unsubscribe(connection_, id);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

}  // namespace host::portal
