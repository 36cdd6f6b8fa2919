#pragma once
// C++ callables as GLib's C callbacks: each callable, with what it captured, lives on the heap for
// as long as GLib may call it, and one trampoline per callable type calls it. Main thread only.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <utility>

namespace wisko_desktop::shell::gtk {

namespace detail {

template <class Method>
struct Handler;
template <class Fn, class R, class... A>
struct Handler<R (Fn::*)(A...) const> {
  static R call(A... args, gpointer data) { return (*static_cast<Fn*>(data))(args...); }
};

}  // namespace detail

// Connects `fn` to `signal` of `instance`. `fn` takes the signal's arguments without the user data
// and is kept until the handler is disconnected or the instance finalized.
template <class Fn>
gulong connect(gpointer instance, const char* signal, Fn fn) {
  using Handler = detail::Handler<decltype(&Fn::operator())>;
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(&Handler::call), new Fn(std::move(fn)),
      [](gpointer data, GClosure*) { delete static_cast<Fn*>(data); }, GConnectFlags(0));
}

// A source's callback and its data for a function that runs once (g_main_context_invoke_full,
// g_timeout_add_full): pass `run_once`, `once(fn)` and `drop_once`.
inline gpointer once(std::function<void()> fn) { return new std::function<void()>(std::move(fn)); }
inline gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
inline void drop_once(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The callback and its data for an asynchronous call that finishes with `fn(source, result)`.
template <class Fn>
std::pair<GAsyncReadyCallback, gpointer> when_done(Fn fn) {
  GAsyncReadyCallback callback = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Fn> f(static_cast<Fn*>(data));
    (*f)(source, result);
  };
  return {callback, new Fn(std::move(fn))};
}

}  // namespace wisko_desktop::shell::gtk
