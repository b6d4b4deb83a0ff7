// Internal to the browser wing: GLib signal handlers and GStreamer pad probes
// that forward to a method of an object held weakly, so that a callback on a
// stack thread never keeps its object alive nor reaches one that is gone. The
// closure's data is the weak reference (and any values bound to it); GLib
// frees it when it drops the handler. The peer, its data channels, its text
// tap and the pipeline hooks of tests connect through it.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zentra::viewer::gst {
namespace detail {

template <class... Ts>
struct TypeList {};

// `List` without its first `N` types.
template <std::size_t N, class List>
struct DropFront {
  using type = List;
};
template <std::size_t N, class First, class... Rest>
  requires(N > 0)
struct DropFront<N, TypeList<First, Rest...>> : DropFront<N - 1, TypeList<Rest...>> {};

// What a callback answers when its object is gone: a probe lets the data pass.
template <class R>
R when_gone() {
  if constexpr (std::is_same_v<R, GstPadProbeReturn>) {
    return GST_PAD_PROBE_OK;
  } else {
    static_assert(std::is_void_v<R>, "a weak callback returns void or a probe's answer");
  }
}

template <class T, class... Bound>
struct WeakData {
  std::weak_ptr<T> target;
  std::tuple<Bound...> bound;

  static void destroy(gpointer data) { delete static_cast<WeakData*>(data); }
  static void destroy_closure(gpointer data, GClosure*) { destroy(data); }
};

template <class Data, class R, class Args>
struct Trampoline;
template <class T, class... Bound, class R, class... Args>
struct Trampoline<WeakData<T, Bound...>, R, TypeList<Args...>> {
  template <auto Method>
  static R call(Args... args, gpointer data) {
    const auto& held = *static_cast<WeakData<T, Bound...>*>(data);
    const std::shared_ptr<T> self = held.target.lock();
    if (!self) return when_gone<R>();
    return std::apply([&](const Bound&... bound) { return ((*self).*Method)(bound..., args...); },
                      held.bound);
  }
};

template <auto Method, class... Bound>
struct WeakForward;

// `Method` takes the bound values first, then the callback's own arguments;
// those make the C signature, with the closure's data last.
template <class T, class R, class... Args, R (T::*Method)(Args...), class... Bound>
struct WeakForward<Method, Bound...> {
  using Data = WeakData<T, Bound...>;
  using Own = typename DropFront<sizeof...(Bound), TypeList<Args...>>::type;
  static constexpr auto call = &Trampoline<Data, R, Own>::template call<Method>;
};

}  // namespace detail

// Connects `signal` of `instance` to `Method` of `target` while it lives; the
// method takes the signal's arguments, the emitting instance first.
template <auto Method, class T>
gulong connect_weak(gpointer instance, const char* signal, std::weak_ptr<T> target) {
  using Forward = detail::WeakForward<Method>;
  return g_signal_connect_data(instance, signal, G_CALLBACK(Forward::call),
                               new typename Forward::Data{std::move(target), {}},
                               &Forward::Data::destroy_closure, GConnectFlags(0));
}

// Adds a probe of `mask` on `pad` that calls `Method` of `target` while it
// lives, with `bound` ahead of the pad and the probe's info.
template <auto Method, class T, class... Bound>
gulong add_probe_weak(GstPad* pad, GstPadProbeType mask, std::weak_ptr<T> target, Bound... bound) {
  using Forward = detail::WeakForward<Method, Bound...>;
  return gst_pad_add_probe(pad, mask, Forward::call,
                           new typename Forward::Data{std::move(target), {std::move(bound)...}},
                           &Forward::Data::destroy);
}

}  // namespace zentra::viewer::gst
